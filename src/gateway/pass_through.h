// Pass-through members: the lenient takes out of them when a neutral record
// is rendered for a dialect, whichever dialect that is.
//
// A renderer lays a level's kept members over its neutral fields: it takes
// each member it has a wire field for out of the kept members and uses it when
// it has the wire field's shape, else drops it and falls back to the neutral
// value. A take never fails and always removes the member; removal moves the
// last member into the freed place, so the order of what is left (written as
// unknown members) depends on the order of the takes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <forward_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "gateway/types/extras.h"
#include "json/name_index.h"
#include "json/record.h"
#include "json/value.h"

namespace corvane::gateway {

// A JSON integer without sign, fraction or exponent, as the reader holds it.
[[nodiscard]] inline std::optional<std::uint64_t> as_count(const json::Value& value) noexcept {
  if (const std::uint64_t* n = value.if_u64()) return *n;
  return std::nullopt;
}

// A count that fits a 32-bit wire member.
[[nodiscard]] inline std::optional<std::uint32_t> as_u32(const json::Value& value) noexcept {
  const std::optional<std::uint64_t> n = as_count(value);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Neutral token counts are 64-bit and the wire's are 32-bit: a count too
// large for the wire is written as the largest it can carry, never wrapped.
[[nodiscard]] constexpr std::uint32_t saturate_u32(std::uint64_t n) noexcept {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// A record's unknown members, moved after the members a pass-through map was
// built with; a name already there takes the later value where it stands.
inline void append_unknown(json::Object& map, json::Object& unknown) {
  map.append(std::move(unknown));
}

// Takes a token count (a non-negative JSON integer) out of an object; anything
// else is absent.
[[nodiscard]] std::optional<std::uint64_t> take_count(json::Object& object, std::string_view name);

// The members of one level that a rendering for `dialect` uses, gathered as
// dialect_extras gathers them, but without copying: a take reads the kept
// value where the Extras hold it, and only what is left at the end is copied
// out. The Extras must outlive this. Many members laid from one object are
// worked on as that object stands: taken over whole when consuming, else
// copied whole.
class KeptMembers {
 public:
  KeptMembers(const Extras& extras, std::string_view dialect, std::string_view provider);

  // Over Extras that the rendering owns and drops once it is done: take_value
  // and rest move the values out of them instead of copying.
  static KeptMembers consuming(Extras& extras, std::string_view dialect, std::string_view provider);

  // Takes the member out, the last member moving into its place; null when
  // there is none. The value stays valid as long as the Extras and this.
  const json::Value* take(std::string_view name);
  // The same, as a value of its own: moved out when consuming, else copied.
  std::optional<json::Value> take_value(std::string_view name);
  [[nodiscard]] bool contains(std::string_view name) const;
  [[nodiscard]] bool empty() const noexcept { return owns_whole_ ? whole_.empty() : entries_.empty(); }
  // Appends a member of this rendering's own making.
  void push_back(std::string name, json::Value value);
  // What is left, in its order; when consuming, moved out, leaving this
  // empty.
  [[nodiscard]] json::Object rest();

 private:
  struct Entry {
    std::string_view name;
    const json::Value* value;
  };
  // The value to hand out: the kept one itself when it may be moved.
  json::Value handed_out(const json::Value& value) const {
    if (!consuming_) return value;
    // Consuming Extras were given as mutable, and own members are this object's.
    return std::move(const_cast<json::Value&>(value));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }

  KeptMembers() = default;

  // The entry named `name`, or NameIndex::kAbsent.
  [[nodiscard]] std::size_t position_of(std::string_view name) const noexcept;
  void push_entry(std::string_view name, const json::Value& value);

  std::vector<Entry> entries_;
  // The names' positions in entries_, kept once there are more than a few, so
  // that a level of n members costs O(n) to gather and take from, as an
  // Object does.
  json::detail::NameIndex index_;
  bool indexed_ = false;
  std::forward_list<json::Member> own_;  // nodes stay put, so entries can point at them
  bool consuming_ = false;
  // Taken over or copied whole instead of gathered: what takes remove from
  // it is kept in taken_, whose nodes stay put while the values are read.
  json::Object whole_;
  std::forward_list<json::Value> taken_;
  bool owns_whole_ = false;
};

// A string; anything else (or nothing) is absent.
[[nodiscard]] std::optional<std::string> take_string(KeptMembers& kept, std::string_view name);

// A string, or null for JSON null; anything else (or nothing) is absent.
[[nodiscard]] json::Tri<std::string> take_nullable_string(KeptMembers& kept, std::string_view name);

// A choice's position number: any non-negative JSON integer, kept to its low
// 32 bits; anything else is absent.
[[nodiscard]] std::optional<std::uint32_t> take_index(KeptMembers& kept, std::string_view name);

// A number, as take_number_field reads one.
[[nodiscard]] TakenNumber take_number(KeptMembers& kept, std::string_view name);

// A member's value read as the wire type T by T's reading rules; nothing when
// it does not read.
template <class T>
[[nodiscard]] std::optional<T> read_taken(json::Value&& value) {
  std::expected<T, json::Error> read = json::from_value<T>(std::move(value));
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A value that this system wrote as the text of a record of T (its records'
// pass-through form, which never repeats a name) read back as T: from the
// text, so that no tree of it is built on the way. Text that does not read
// so is read as its value is, as any other member.
template <class T>
[[nodiscard]] std::optional<T> read_written(json::Value&& value) {
  if (const std::string* text = value.if_kept_text()) {
    if (std::expected<T, json::Error> read = json::from_json<T>(*text, json::Nested::KeptText)) {
      return std::move(*read);
    }
  }
  return read_taken<T>(std::move(value));
}

// A taken member with JSON null kept apart from absence, its other values
// read by `read`.
template <class T, class Read>
[[nodiscard]] json::Tri<T> nullable(std::optional<json::Value> taken, const Read& read) {
  if (!taken) return {};
  if (taken->is_null()) return json::Tri<T>::null();
  std::optional<T> value = read(std::move(*taken));
  if (!value) return {};
  return json::Tri<T>(std::move(*value));
}

// The member read as the wire type T by T's reading rules; absent when it is
// missing or does not read.
template <class T>
[[nodiscard]] std::optional<T> take_as(KeptMembers& kept, std::string_view name) {
  std::optional<json::Value> taken = kept.take_value(name);
  if (!taken) return std::nullopt;
  return read_taken<T>(std::move(*taken));
}

// As take_as, but JSON null is kept apart from absence (the rule of the
// lenient log-probability and moderation takes too).
template <class T>
[[nodiscard]] json::Tri<T> take_nullable_as(KeptMembers& kept, std::string_view name) {
  return nullable<T>(kept.take_value(name), read_taken<T>);
}

// As take_nullable_as, for a member whose value this system wrote as T's
// text (read_written).
template <class T>
[[nodiscard]] json::Tri<T> take_nullable_written(KeptMembers& kept, std::string_view name) {
  return nullable<T>(kept.take_value(name), read_written<T>);
}

namespace detail {

template <class T>
bool read_into(const json::Value& value, T& out) {
  std::expected<T, json::Error> read = json::from_value<T>(value);
  if (!read) return false;
  out = std::move(*read);
  return true;
}

// Reads `value` into the record's member as that member's class reads it.
template <class R, class M, json::Presence P>
bool read_member(const json::Value& value, R& record, const json::Field<R, M, P>& field) {
  M& member = record.*(field.member);
  if constexpr (P == json::Presence::Required || P == json::Presence::Defaulted) {
    return read_into(value, member);
  } else if constexpr (P == json::Presence::Optional || P == json::Presence::OptionalOrNull) {
    if (value.is_null()) {
      member.reset();
      return true;
    }
    typename M::value_type read{};
    if (!read_into(value, read)) return false;
    member = std::move(read);
    return true;
  } else {
    if (value.is_null()) {
      member = M::null();
      return true;
    }
    typename std::remove_cvref_t<decltype(member.value())> read{};
    if (!read_into(value, read)) return false;
    member = M(std::move(read));
    return true;
  }
}

// Whether the record writes the member: always for the classes written even
// when missing, else when it holds something.
template <class R, class M, json::Presence P>
bool writes_member(const R& record, const json::Field<R, M, P>& field) {
  const M& member = record.*(field.member);
  if constexpr (P == json::Presence::Optional) {
    return member.has_value();
  } else if constexpr (P == json::Presence::ThreeState) {
    return !member.is_absent();
  } else {
    return true;
  }
}

}  // namespace detail

// Settles every kept member named after a member the record writes: its value
// replaces that member where the record writes it when it reads as that
// member does, and is dropped otherwise; either way it leaves the kept
// members. Run after a rendering's own takes, before its rest becomes the
// record's unknown members, so that no name is ever written twice: readers of
// JSON disagree on which copy of a repeated name wins. A kept member named
// after a member the record leaves out stays, to be written once among the
// unknown members.
template <json::Record R>
void settle_named_members(KeptMembers& kept, R& record) {
  if (kept.empty()) return;
  std::apply(
      [&](const auto&... field) {
        const auto settle = [&](const auto& f) {
          if (!detail::writes_member(record, f) || !kept.contains(f.name)) return;
          detail::read_member(*kept.take(f.name), record, f);
        };
        (settle(field), ...);
      },
      R::record_fields());
}

}  // namespace corvane::gateway
