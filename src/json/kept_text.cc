#include "json/kept_text.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "json/name_index.h"
#include "json/text_reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane::json {
namespace {

// Copies the checked text value by value. The reader's own steps take it
// apart, so that strings and numbers are read exactly as parse_value reads
// them; the text has been accepted already, so no step fails.
class KeptTextWriter {
 public:
  KeptTextWriter(std::string_view checked, std::string& out) : r_(checked), out_(out) {}

  void value() {
    const int c = r_.peek_ws();
    switch (c) {
      case 'n': skip_literal("null"); return;
      case 't': skip_literal("true"); return;
      case 'f': skip_literal("false"); return;
      case '"': {
        r_.take();
        std::string_view s;
        static_cast<void>(r_.read_string(s, scratch_));
        write_string(s, out_);
        return;
      }
      case '[': array(); return;
      case '{': object(); return;
      default: number(); return;
    }
  }

 private:
  void skip_literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) r_.take();
    out_ += word;
  }

  void number() {
    detail::Number n;
    static_cast<void>(r_.read_number(n));
    switch (n.kind) {
      case detail::Number::Kind::U64: write_u64(n.u, out_); break;
      case detail::Number::Kind::I64: write_i64(n.i, out_); break;
      case detail::Number::Kind::Double: write_double(n.d, out_); break;
    }
  }

  void array() {
    r_.take();
    out_ += '[';
    bool first = true;
    bool done = false;
    bool empty = true;
    while (r_.next_element(first, done) && !done) {
      if (!empty) out_ += ',';
      empty = false;
      value();
    }
    r_.end_array();
    out_ += ']';
  }

  // A member as written: its name (quoted, as the writer quotes it) starts
  // `name_at` bytes after the object's `{` and spans `name_size` bytes; its
  // value follows the colon and ends at the next member's comma or at the
  // object's end.
  struct WrittenMember {
    std::uint32_t name_at;
    std::uint32_t name_size;
  };
  static constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();

  void object() {
    r_.take();
    out_ += '{';
    const std::size_t open = out_.size();
    std::vector<WrittenMember> members;
    // For each member, the member whose value it ends up with (itself when
    // its name is not repeated), or kDropped for a repeat; empty until a
    // name is repeated.
    std::vector<std::uint32_t> value_of;
    detail::NameIndex index;
    const auto name_at = [&](std::size_t i) {
      return std::string_view(out_).substr(open + members[i].name_at, members[i].name_size);
    };
    bool first = true;
    bool done = false;
    while (r_.next_member(first, done) && !done) {
      if (!members.empty()) out_ += ',';
      const std::size_t name_start = out_.size();
      std::string_view name;
      static_cast<void>(r_.read_string(name, scratch_));
      write_string(name, out_);
      static_cast<void>(r_.member_colon());
      const auto self = static_cast<std::uint32_t>(members.size());
      members.push_back({static_cast<std::uint32_t>(name_start - open),
                         static_cast<std::uint32_t>(out_.size() - name_start)});
      const std::size_t earlier = find_or_add(members, index, name_at);
      if (earlier != detail::NameIndex::kAbsent) {
        if (value_of.empty()) {
          value_of.resize(members.size() - 1);
          for (std::uint32_t i = 0; i < value_of.size(); ++i) value_of[i] = i;
        }
        value_of[earlier] = self;
        value_of.push_back(kDropped);
      } else if (!value_of.empty()) {
        value_of.push_back(self);
      }
      out_ += ':';
      value();
    }
    r_.end_object();
    if (!value_of.empty()) settle_repeats(open, members, value_of);
    out_ += '}';
  }

  // The earlier member named as the last one is, or kAbsent; small objects
  // are searched member by member, larger ones through the index.
  template <class NameAt>
  static std::size_t find_or_add(const std::vector<WrittenMember>& members, detail::NameIndex& index,
                                 NameAt& name_at) {
    const std::size_t last = members.size() - 1;
    if (members.size() <= Object::kLinearUpTo) {
      for (std::size_t i = 0; i < last; ++i) {
        if (name_at(i) == name_at(last)) return i;
      }
      return detail::NameIndex::kAbsent;
    }
    if (index.size() == 0) {
      // Only the first of each name is indexed.
      for (std::size_t i = 0; i < last; ++i) {
        if (index.find(name_at(i), name_at) == detail::NameIndex::kAbsent) index.add(name_at(i), i);
      }
    }
    return index.find_or_add(name_at(last), last, name_at);
  }

  // Rewrites the members written after `open` with each repeated name once,
  // at its first place, holding the value of its last.
  void settle_repeats(std::size_t open, const std::vector<WrittenMember>& members,
                      const std::vector<std::uint32_t>& value_of) {
    const std::string_view written = std::string_view(out_).substr(open);
    const auto end_of = [&](std::size_t i) {
      return i + 1 < members.size() ? members[i + 1].name_at - 1 : written.size();
    };
    std::string settled;
    settled.reserve(written.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (value_of[i] == kDropped) continue;
      if (!settled.empty()) settled += ',';
      settled += written.substr(members[i].name_at, members[i].name_size);
      const std::size_t v = value_of[i];
      const std::size_t value_at = members[v].name_at + members[v].name_size;  // at the colon
      settled += written.substr(value_at, end_of(v) - value_at);
    }
    out_.resize(open);
    out_ += settled;
  }

  detail::TextReader r_;
  std::string& out_;
  std::string scratch_;
};

}  // namespace

void write_kept_text(std::string_view checked, std::string& out) { KeptTextWriter(checked, out).value(); }

}  // namespace corvane::json
