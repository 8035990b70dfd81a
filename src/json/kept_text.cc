#include "json/kept_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "json/name_index.h"
#include "json/text_reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane::json {
namespace {

// A repeated name is written once, at its first place, with its last value,
// so the members of an object that repeats a name are not written in the
// order they come. Most text repeats no name and is written as it comes.
// An object that repeats a name and holds no other that does is written as
// it comes too, then put in order by copying its own text: such objects
// never hold one another, so no byte is copied twice.
//
// An object that repeats a name and holds others that do is never copied,
// as that would copy their text again at each level: what to write where
// must be known before its `{` is written. When one is met, the outermost
// object around it is written again from its `{`, after one pass over its
// text that finds those objects and, for each, the members it keeps (its
// plan); the writer then takes each kept member's name from its first place
// and jumps to its last value, so that a dropped value is not written again.
// Each byte is thus written at most twice and copied at most twice (once on
// each writing), and read once more to find the plan: the time stays linear
// in the text however deep such objects nest. The plan holds a few bytes per
// distinct name of those objects, until that outermost object is written.

// Offsets into the text: 32 bits unless the text is longer.
template <class Offset>
struct Plan {
  // A member an object keeps: its name at its first place, and its last value.
  struct Kept {
    Offset name_at;   // the name's first byte, after its quote
    Offset value_at;  // the value's first byte
    // The first object of the plan (in `objects`) whose `{` is at or after
    // the value; while finding, how many closed before the value.
    Offset objects_from;
  };
  // An object that repeats a name and holds others that do.
  struct Reordered {
    Offset open;   // its `{`
    Offset close;  // its `}`
    Offset first_kept;
    Offset kept_count;
    // The first object of the plan after this one's `}`; while finding, how
    // many closed before its `{`.
    Offset after;
  };
  // Grown piece by piece: never reallocated, nor left with room to spare.
  std::deque<Reordered> objects;  // in the order of their `{`
  std::deque<Kept> kept;          // each object's, one after another
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Finds, in one pass over an object's checked text, the objects inside it
// (itself included) that repeat a name and hold others that do. Only names
// are decoded; other values are stepped over byte by byte.
template <class Offset>
class PlanFinder {
 public:
  explicit PlanFinder(std::string_view checked) : text_(checked), names_(checked) {}

  // The plan of the object whose `{` is at `open`, in `plan` (emptied first).
  void find(std::size_t open, Plan<Offset>& plan) {
    plan_ = &plan;
    plan.objects.clear();
    plan.kept.clear();
    found_repeats_ = false;
    static_cast<void>(object(open));
    put_in_text_order();
  }

  // Once the plan is written: the room of small tables is kept for the next
  // object, that of large ones given back.
  void release(Plan<Offset>& plan) {
    static constexpr std::size_t kKeptRoom = 256;
    plan.objects.clear();
    plan.kept.clear();
    if (open_kept_.capacity() > kKeptRoom) open_kept_ = {};
  }

 private:
  using Kept = typename Plan<Offset>::Kept;
  using Reordered = typename Plan<Offset>::Reordered;

  std::size_t skip_space(std::size_t pos) const {
    while (pos < text_.size() && is_space(text_[pos])) ++pos;
    return pos;
  }

  // From a string's first byte after its quote to its closing quote: a quote
  // after an odd run of backslashes is escaped.
  std::size_t string_end(std::size_t pos) const {
    for (;;) {
      const auto* quote = static_cast<const char*>(std::memchr(text_.data() + pos, '"', text_.size() - pos));
      const auto end = static_cast<std::size_t>(quote - text_.data());
      std::size_t run = end;
      while (text_[run - 1] == '\\') --run;  // the opening quote ends the run
      if ((end - run) % 2 == 0) return end;
      pos = end + 1;
    }
  }

  // The name whose first byte after its quote is at `at`, decoded (into
  // `scratch` when it has escapes); `end` is set to its closing quote.
  std::string_view name_of(std::size_t at, std::string& scratch, std::size_t& end) {
    end = string_end(at);
    const std::string_view raw = text_.substr(at, end - at);
    if (raw.find('\\') == std::string_view::npos) return raw;
    names_.rewind({at, names_.mark().depth});
    std::string_view name;
    static_cast<void>(names_.read_string(name, scratch));
    return name;
  }

  // From a value's first byte to the byte after it.
  std::size_t value(std::size_t pos) {
    switch (text_[pos]) {
      case '{': return object(pos);
      case '[': return array(pos);
      case '"': return string_end(pos + 1) + 1;
      case 'n':
      case 't': return pos + 4;
      case 'f': return pos + 5;
      default:
        while (pos < text_.size() && is_number_byte(text_[pos])) ++pos;
        return pos;
    }
  }

  std::size_t array(std::size_t pos) {
    pos = skip_space(pos + 1);
    if (text_[pos] == ']') return pos + 1;
    for (;;) {
      pos = skip_space(value(pos));
      if (text_[pos] == ']') return pos + 1;
      pos = skip_space(pos + 1);  // past the comma
    }
  }

  std::size_t object(std::size_t open) {
    const std::size_t base = open_kept_.size();
    const std::size_t closed_before = plan_->objects.size();
    const bool repeats_before = found_repeats_;
    found_repeats_ = false;
    detail::NameIndex index;
    bool repeats = false;
    std::size_t pos = skip_space(open + 1);
    while (text_[pos] != '}') {
      const std::size_t name_at = pos + 1;
      std::size_t name_end = 0;
      const std::string_view name = name_of(name_at, name_scratch_, name_end);
      pos = skip_space(skip_space(name_end + 1) + 1);  // past the colon
      const auto closed = static_cast<Offset>(plan_->objects.size());
      const std::size_t earlier = find_or_add(base, index, name);
      if (earlier == detail::NameIndex::kAbsent) {
        open_kept_.push_back({static_cast<Offset>(name_at), static_cast<Offset>(pos), closed});
      } else {
        open_kept_[base + earlier].value_at = static_cast<Offset>(pos);
        open_kept_[base + earlier].objects_from = closed;
        repeats = true;
      }
      pos = skip_space(value(pos));
      if (text_[pos] == ',') pos = skip_space(pos + 1);
    }
    if (repeats && found_repeats_) {
      const auto kept = open_kept_.begin() + static_cast<std::ptrdiff_t>(base);
      const std::size_t kept_count = open_kept_.size() - base;
      plan_->objects.push_back({static_cast<Offset>(open), static_cast<Offset>(pos),
                                static_cast<Offset>(plan_->kept.size()), static_cast<Offset>(kept_count),
                                static_cast<Offset>(closed_before)});
      plan_->kept.insert(plan_->kept.end(), kept, open_kept_.end());
    }
    open_kept_.resize(base);
    found_repeats_ = repeats_before || found_repeats_ || repeats;
    return pos + 1;
  }

  // The earlier member named `name` of the object whose distinct names stand
  // from `base` on; else kAbsent, and `name` is indexed as the next one.
  // Small objects are searched member by member, larger ones through the
  // index.
  std::size_t find_or_add(std::size_t base, detail::NameIndex& index, std::string_view name) {
    const std::size_t count = open_kept_.size() - base;
    std::size_t unused = 0;
    const auto name_at = [&](std::size_t i) {
      return name_of(open_kept_[base + i].name_at, compared_scratch_, unused);
    };
    if (count < Object::kLinearUpTo) {
      for (std::size_t i = 0; i < count; ++i) {
        if (name_at(i) == name) return i;
      }
      return detail::NameIndex::kAbsent;
    }
    if (index.size() == 0) {
      for (std::size_t i = 0; i < count; ++i) index.add(name_at(i), i);
    }
    return index.find_or_add(name, count, name_at);
  }

  // The objects were found as they closed, innermost first; the writer meets
  // them in the order they open. An object's place in that order is the
  // number found that closed before its `{` plus the number that hold it.
  void put_in_text_order() {
    auto& objects = plan_->objects;
    const std::size_t n = objects.size();
    // The objects found inside object y are those found from the count that
    // closed before its `{` up to y. Walking back from the last found, an
    // object comes before those inside it: its holders are those left on a
    // stack (as deep as objects nest) once the ones not holding it are gone.
    std::vector<std::size_t>& stack = stack_;
    stack.clear();
    for (std::size_t x = n; x-- > 0;) {
      while (!stack.empty() && stack.back() > x) stack.pop_back();
      const auto holders = static_cast<Offset>(stack.size());
      Reordered& o = objects[x];
      // Before a member's value open those closed before it, the object and
      // its holders.
      for (std::size_t k = o.first_kept; k < o.first_kept + o.kept_count; ++k) {
        plan_->kept[k].objects_from += holders + 1;
      }
      stack.push_back(o.after);
      o.after += holders;  // its place
    }
    for (std::size_t i = 0; i < n; ++i) {
      while (objects[i].after != i) std::swap(objects[i], objects[objects[i].after]);
    }
    // The first after each one's `}`: those open on a stack are done with at
    // the first `{` past their `}`.
    stack.clear();
    for (std::size_t r = 0; r <= n; ++r) {
      while (!stack.empty() && (r == n || objects[stack.back()].close < objects[r].open)) {
        objects[stack.back()].after = static_cast<Offset>(r);
        stack.pop_back();
      }
      if (r < n) stack.push_back(r);
    }
  }

  std::string_view text_;
  detail::TextReader names_;  // decodes names that have escapes
  std::string name_scratch_;
  std::string compared_scratch_;
  // The distinct names of the objects being read, innermost last.
  std::vector<Kept> open_kept_;
  // Set once an object that repeats a name has closed, and cleared over each
  // object's members: tells whether an object holds one.
  bool found_repeats_ = false;
  Plan<Offset>* plan_ = nullptr;
  std::vector<std::size_t> stack_;
};

// Copies the checked text value by value. The reader's own steps take it
// apart, so that strings and numbers are read exactly as parse_value reads
// them; the text has been accepted already, so no step fails.
template <class Offset>
class KeptTextWriter {
 public:
  KeptTextWriter(std::string_view checked, std::string& out) : r_(checked), out_(out), finder_(checked) {}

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
  void seek(std::size_t pos) { r_.rewind({pos, r_.mark().depth}); }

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
      if (restart_) return;
    }
    r_.end_array();
    out_ += ']';
  }

  void object() {
    const std::size_t open = r_.taken();
    if (planned_) {
      const auto& objects = plan_.objects;
      if (next_ < objects.size() && objects[next_].open == open) {
        reordered_object(objects[next_]);
      } else {
        members();
      }
      return;
    }
    if (in_object_) return members();
    // The outermost object: written as it comes until it turns out to hold
    // an object that repeats a name and holds others that do.
    const std::size_t start = out_.size();
    in_object_ = true;
    members();
    in_object_ = false;
    if (!restart_) return;
    restart_ = false;
    out_.resize(start);
    finder_.find(open, plan_);
    planned_ = true;
    next_ = 0;
    seek(open);
    object();
    planned_ = false;
    finder_.release(plan_);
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

  // The members after the `{`, as they come.
  void members() {
    r_.take();
    out_ += '{';
    const std::size_t open = out_.size();
    const bool repeats_before = found_repeats_;
    found_repeats_ = false;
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
      if (restart_) return;
    }
    r_.end_object();
    const bool holds_repeats = found_repeats_;
    found_repeats_ = repeats_before || holds_repeats || !value_of.empty();
    if (!value_of.empty()) {
      // Copying text that holds copied text would copy it again: the
      // outermost object is written again, knowing where this one's members
      // go. (With the plan, none left to copy holds another; one that did
      // would still be written right, by copying.)
      if (holds_repeats && !planned_) {
        restart_ = true;
        return;
      }
      settle_repeats(open, members, value_of);
    }
    out_ += '}';
  }

  // Each kept member's name from its first place, then its last value.
  void reordered_object(const typename Plan<Offset>::Reordered& object) {
    out_ += '{';
    for (std::size_t k = object.first_kept; k < object.first_kept + object.kept_count; ++k) {
      const auto& kept = plan_.kept[k];
      if (k != object.first_kept) out_ += ',';
      seek(kept.name_at);
      std::string_view name;
      static_cast<void>(r_.read_string(name, scratch_));
      write_string(name, out_);
      out_ += ':';
      seek(kept.value_at);
      next_ = kept.objects_from;
      value();
    }
    seek(object.close);
    r_.take();
    out_ += '}';
    next_ = object.after;
    found_repeats_ = true;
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
  // Set once an object that repeats a name has been written, and cleared
  // over each object's members: tells whether an object holds one.
  bool found_repeats_ = false;
  // Inside the outermost object being written as it comes.
  bool in_object_ = false;
  // Set when that object must be written again, knowing its plan.
  bool restart_ = false;
  // While the outermost object is written knowing its plan: the objects that
  // repeat a name and hold others that do, and the first of them at or after
  // the place reached.
  bool planned_ = false;
  PlanFinder<Offset> finder_;
  Plan<Offset> plan_;
  std::size_t next_ = 0;
};

}  // namespace

void write_kept_text(std::string_view checked, std::string& out) {
  if (checked.size() < std::numeric_limits<std::uint32_t>::max()) {
    KeptTextWriter<std::uint32_t>(checked, out).value();
  } else {
    KeptTextWriter<std::uint64_t>(checked, out).value();
  }
}

}  // namespace corvane::json
