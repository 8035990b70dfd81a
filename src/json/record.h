// Records: plain structs that declare their JSON members once, and the one
// generic codec that reads and writes all of them.
//
// A record lists its members in declaration order (which is also the order
// they are written in), each with its wire name, its member class and the C++
// member that holds it, and keeps every member it does not know in
// `unknown_fields`:
//
//   struct FunctionObject {
//     std::string name;
//     std::optional<std::string> description;
//     std::optional<json::Value> parameters;
//     json::Tri<bool> strict;
//     json::Object unknown_fields;
//
//     static constexpr std::string_view record_name = "FunctionObject";
//     static constexpr auto record_fields() {
//       return std::tuple{
//           json::required("name", &FunctionObject::name),
//           json::optional("description", &FunctionObject::description),
//           json::optional("parameters", &FunctionObject::parameters),
//           json::three_state("strict", &FunctionObject::strict),
//       };
//     }
//     friend bool operator==(const FunctionObject&, const FunctionObject&) = default;
//   };
//
// Member classes:
//   required(name, &R::m)          T m;                absent fails "missing field `name`"
//   defaulted(name, &R::m)         T m = default;      absent keeps the struct's default
//   optional(name, &R::m)          std::optional<T> m; null or absent is nullopt; nullopt not written
//   optional_or_null(name, &R::m)  std::optional<T> m; as optional, but nullopt is written as null
//   three_state(name, &R::m)       json::Tri<T> m;     absent, null and a value kept apart
//
// Closed records: configuration read from a caller, rather than wire data,
// may declare any of
//   static constexpr bool deny_unknown_fields = true;
//       a member the record does not declare fails "unknown field `x`, expected
//       one of `a`, `b`, `c`" (`a` or `b` for two) instead of being kept
//   static constexpr bool conceals_string_values = true;   (read as the root)
//       a string where another kind belongs fails "invalid type: string,
//       expected ..." without its characters, which may be a secret
//   static constexpr bool reads_sequence = true;
//       a JSON array is read as the members in declaration order (null gives
//       an optional member absent); fewer elements fail "invalid length {n},
//       expected struct R with {N} elements", more fail "trailing characters"
//
// Member types: std::string, bool, std::uint8_t, std::uint32_t,
// std::uint64_t, double, json::Value (any JSON value, kept as read),
// std::vector<T>, json::Map<T> (a JSON object of one value type), another
// record, json::Union<"Name", Arms...> (an untagged union: the arms are
// tried in order on the value as written and the first that reads it wins),
// json::RecordOrObject<R> (a record, or another object kept whole), and a
// union tagged by its member `type` (json/tagged.h).
//
// Operations, for any record or member type T:
//   json::from_json<T>(text)   reads JSON text (one whole value; faults positioned)
//   json::from_value<T>(value) reads a Value (faults without position)
//   json::write_json(t, out)   compact text; unknown fields after the known
//                              members, even one that repeats a known name
//   json::to_json(t)           the same, as a string
//   json::to_value(t)          a Value; an unknown field that repeats a known
//                              name replaces that member's value in place
//   json::expecting<T>()       the expectation text: "struct FunctionObject", "a string", ...
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.h"
#include "json/hold_budget.h"
#include "json/messages.h"
#include "json/reader.h"
#include "json/text_reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane::json {

// A member of an owner passed as `Owner&&`: moved out of an owner that is an
// rvalue, read from any other (the owner is then copied, never emptied).
template <class Owner, class M>
constexpr decltype(auto) pass_on(M& member) noexcept {
  if constexpr (std::is_reference_v<Owner> || std::is_const_v<Owner>) {
    return std::as_const(member);
  } else {
    return std::move(member);
  }
}

// ---- member value types ---------------------------------------------------

// A member that keeps absent, null and a value apart. A value larger than a
// few strings is held out of line: such members (a cache hint, log
// probabilities, audio) are rare, and inline they would swell every element
// of a long array by their full size.
template <class T>
class Tri {
  static constexpr bool kOutOfLine = sizeof(T) > 2 * sizeof(std::string);

 public:
  Tri() = default;  // absent
  Tri(T value) : state_(State::Value), value_(hold(std::move(value))) {}
  Tri(const Tri& other) : state_(other.state_), value_(copy(other.value_)) {}
  Tri(Tri&&) noexcept = default;
  Tri& operator=(const Tri& other) {
    if (this != &other) *this = Tri(other);
    return *this;
  }
  Tri& operator=(Tri&&) noexcept = default;
  ~Tri() = default;

  [[nodiscard]] static Tri null() {
    Tri t;
    t.state_ = State::Null;
    return t;
  }

  [[nodiscard]] bool is_absent() const noexcept { return state_ == State::Absent; }
  [[nodiscard]] bool is_null() const noexcept { return state_ == State::Null; }
  [[nodiscard]] bool has_value() const noexcept { return state_ == State::Value; }
  [[nodiscard]] const T& value() const noexcept {
    if constexpr (kOutOfLine) {
      return value_ ? *value_ : empty();
    } else {
      return value_;
    }
  }
  [[nodiscard]] T& value() noexcept(!kOutOfLine) { return held(); }
  // The value, or null when absent or null.
  [[nodiscard]] const T* get() const noexcept { return has_value() ? &value() : nullptr; }

  void set_null() noexcept { state_ = State::Null; }
  T& emplace() {
    state_ = State::Value;
    return held();
  }

  friend bool operator==(const Tri& a, const Tri& b) {
    return a.state_ == b.state_ && a.value() == b.value();
  }

 private:
  enum class State : std::uint8_t { Absent, Null, Value };
  using Held = std::conditional_t<kOutOfLine, std::unique_ptr<T>, T>;

  static Held hold(T&& value) {
    if constexpr (kOutOfLine) {
      return std::make_unique<T>(std::move(value));
    } else {
      return std::move(value);
    }
  }
  static Held copy(const Held& value) {
    if constexpr (kOutOfLine) {
      return value ? std::make_unique<T>(*value) : nullptr;
    } else {
      return value;
    }
  }
  static const T& empty() {
    static const T kEmpty{};
    return kEmpty;
  }
  T& held() noexcept(!kOutOfLine) {
    if constexpr (kOutOfLine) {
      if (!value_) value_ = std::make_unique<T>();
      return *value_;
    } else {
      return value_;
    }
  }

  State state_ = State::Absent;
  Held value_{};
};

// A JSON object whose members all have one type, in the order their names
// first appeared; a repeated name keeps its first place and its last value.
// `entries` may be read freely; add to it through insert (or empty it with
// clear), which keep the name index that makes a map of n names cost O(n).
template <class T>
struct Map {
  std::vector<std::pair<std::string, T>> entries;

  [[nodiscard]] const T* find(std::string_view name) const {
    const std::size_t i = position_of(name);
    return i == detail::NameIndex::kAbsent ? nullptr : &entries[i].second;
  }
  T& insert(std::string name, T value) {
    if (index_current(entries.size())) {
      // One hash finds or adds the name. Should the append fail, the index
      // is left one ahead and no longer answers, so it cannot mislead.
      const std::size_t i = index_.find_or_add(
          name, entries.size(), [&](std::size_t at) -> std::string_view { return entries[at].first; });
      if (i != detail::NameIndex::kAbsent) return entries[i].second = std::move(value);
      return entries.emplace_back(std::move(name), std::move(value)).second;
    }
    if (const std::size_t i = position_of(name); i != detail::NameIndex::kAbsent) {
      return entries[i].second = std::move(value);
    }
    T& added = entries.emplace_back(std::move(name), std::move(value)).second;
    if (entries.size() > Object::kLinearUpTo && entries.size() <= detail::NameIndex::kMaxPositions) {
      index_.rebuild(entries.size(), [&](std::size_t i) -> std::string_view { return entries[i].first; });
    }
    return added;
  }
  void clear() noexcept {
    entries.clear();
    index_.clear();
  }

  friend bool operator==(const Map& a, const Map& b) { return a.entries == b.entries; }

 private:
  // The index answers only while it covers exactly the entries there are;
  // otherwise (a small map, or entries changed from outside) names are
  // compared one by one.
  [[nodiscard]] bool index_current(std::size_t count) const noexcept {
    return index_.size() == count && count > Object::kLinearUpTo;
  }
  [[nodiscard]] std::size_t position_of(std::string_view name) const {
    if (index_current(entries.size())) {
      return index_.find(name, [&](std::size_t i) -> std::string_view { return entries[i].first; });
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == name) return i;
    }
    return detail::NameIndex::kAbsent;
  }

  detail::NameIndex index_;
};

// A name usable as a template argument.
template <std::size_t N>
struct FixedName {
  char chars[N]{};
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, chars); }
  [[nodiscard]] constexpr std::string_view view() const { return {chars, N - 1}; }
};

// An untagged union: which arm holds the value is known only from which arm
// read it. Arms are tried in the order given.
template <FixedName Name, class... Arms>
struct Union : std::variant<Arms...> {
  using variant_type = std::variant<Arms...>;
  using std::variant<Arms...>::variant;
  using std::variant<Arms...>::operator=;
  static constexpr std::string_view union_name = Name.view();

  [[nodiscard]] const std::variant<Arms...>& as_variant() const noexcept { return *this; }
  [[nodiscard]] std::variant<Arms...>& as_variant() noexcept { return *this; }
};

// One record, or any other JSON object kept whole: for wire lists where one
// kind has a record and the kinds a peer may add beside it must still pass
// through. The derived type says which objects are the record's:
//   static bool claimed_by_record(const json::Object& object);
// A claimed object is read by the record's rules alone, a fault in it failing
// the reading as it would for the bare record; so is any value that is not an
// object. Only an unclaimed object that the record does not read is kept, as
// a JSON value, as it came.
template <class R>
struct RecordOrObject : std::variant<R, Value> {
  using variant_type = std::variant<R, Value>;
  using std::variant<R, Value>::variant;
  using std::variant<R, Value>::operator=;

  [[nodiscard]] const std::variant<R, Value>& as_variant() const noexcept { return *this; }
  [[nodiscard]] std::variant<R, Value>& as_variant() noexcept { return *this; }
};

// ---- member declarations --------------------------------------------------

enum class Presence : std::uint8_t { Required, Defaulted, Optional, OptionalOrNull, ThreeState };

template <class R, class M, Presence P>
struct Field {
  std::string_view name;
  M R::*member;
  std::size_t max_elements = std::numeric_limits<std::size_t>::max();  // a sequence's, see at_most
  static constexpr Presence presence = P;
};

template <class R, class T>
constexpr auto required(std::string_view name, T R::*member) {
  return Field<R, T, Presence::Required>{name, member};
}
template <class R, class T>
constexpr auto defaulted(std::string_view name, T R::*member) {
  return Field<R, T, Presence::Defaulted>{name, member};
}
template <class R, class T>
constexpr auto optional(std::string_view name, std::optional<T> R::*member) {
  return Field<R, std::optional<T>, Presence::Optional>{name, member};
}
template <class R, class T>
constexpr auto optional_or_null(std::string_view name, std::optional<T> R::*member) {
  return Field<R, std::optional<T>, Presence::OptionalOrNull>{name, member};
}
template <class R, class T>
constexpr auto three_state(std::string_view name, Tri<T> R::*member) {
  return Field<R, Tri<T>, Presence::ThreeState>{name, member};
}

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// What a member holds when present: an optional or three-state member's
// value, any other member's own type.
template <class M>
struct HeldBy {
  using type = M;
};
template <class T>
struct HeldBy<std::optional<T>> {
  using type = T;
};
template <class T>
struct HeldBy<Tri<T>> {
  using type = T;
};
}  // namespace detail

// A sequence member (required, optional or three-state) read with at most
// `limit` elements: one more fails the read there, naming the member and the
// limit, before it is held.
template <class R, class M, Presence P>
  requires detail::IsVector<typename detail::HeldBy<M>::type>::value
constexpr Field<R, M, P> at_most(std::size_t limit, Field<R, M, P> field) {
  field.max_elements = limit;
  return field;
}

// An element a provider makes one of per thing it made (an annotation, a
// tool call, a content block) declares the name its lists go by:
//   static constexpr std::string_view listed_as = "annotations";
// Under a HoldBudget, every list of such elements, at any depth, counts its
// elements toward the budget's limit of listed elements in all.
template <class T>
concept Listed = requires {
  { T::listed_as } -> std::convertible_to<std::string_view>;
};

// A union tagged by its member `type`: a table of tags names the variants,
// and an object of any other kind is kept whole (json/tagged.h).
template <class T>
concept TaggedUnion = requires {
  T::tags;
  typename T::variant_type;
};

// A tagged union however it is qualified: const, or a reference.
template <class T>
concept AnyTaggedUnion = TaggedUnion<std::remove_cvref_t<T>>;

template <class T>
concept Record = requires(T t) {
  { T::record_name } -> std::convertible_to<std::string_view>;
  T::record_fields();
  { t.unknown_fields } -> std::convertible_to<Object&>;
};

namespace detail {

// A member held out of line (an owning pointer that always holds a value,
// such as gateway::Box): read and written as what it holds, so that a long
// array of large, mostly empty records costs a pointer per element inline.
template <class T>
concept Indirect = requires(T& held) {
  typename T::element_type;
  { *held } -> std::same_as<typename T::element_type&>;
};

template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<Map<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
concept UnionType = requires {
  { T::union_name } -> std::convertible_to<std::string_view>;
};
template <class T>
concept RecordOrObjectType = requires(const Object& object) {
  { T::claimed_by_record(object) } -> std::same_as<bool>;
};

// A list of numbers or booleans: as a tree each element would cost a Value
// (forty bytes) where its text costs two, so its value form is its text.
template <class T>
concept ScalarList = IsVector<T>::value && (std::is_arithmetic_v<typename T::value_type>);

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<decltype(R::record_fields())>;

template <class R>
concept DeniesUnknownFields = requires {
  requires R::deny_unknown_fields;
};
template <class R>
concept ReadsSequence = requires {
  requires R::reads_sequence;
};
template <class R>
concept ConcealsStringValues = requires {
  requires R::conceals_string_values;
};

}  // namespace detail

// The expectation text of a member type, as "invalid type" messages use it.
template <class T>
[[nodiscard]] std::string expecting() {
  if constexpr (detail::Indirect<T>) {
    return expecting<typename T::element_type>();
  } else if constexpr (Record<T>) {
    return "struct " + std::string(T::record_name);
  } else if constexpr (std::same_as<T, std::string>) {
    return "a string";
  } else if constexpr (std::same_as<T, bool>) {
    return "a boolean";
  } else if constexpr (std::same_as<T, std::uint8_t>) {
    return "u8";
  } else if constexpr (std::same_as<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::same_as<T, double>) {
    return "f64";
  } else if constexpr (detail::IsVector<T>::value) {
    return "a sequence";
  } else if constexpr (detail::IsMap<T>::value) {
    return "a map";
  } else if constexpr (std::same_as<T, Value>) {
    return "any valid JSON value";
  } else if constexpr (detail::IsOptional<T>::value) {
    return expecting<typename T::value_type>();
  } else if constexpr (detail::RecordOrObjectType<T>) {
    return expecting<std::variant_alternative_t<0, typename T::variant_type>>();
  } else {
    static_assert(detail::UnionType<T>, "not a JSON member type");
    return "untagged enum " + std::string(T::union_name);
  }
}

// ---- reading text ---------------------------------------------------------

namespace detail {

// Tagged unions; defined in json/tagged.h.
template <TaggedUnion U>
bool read_tagged(TextReader& r, U& out);
template <TaggedUnion U>
bool read_tagged_value(const Value& v, U& out, std::string& fault);
template <TaggedUnion U>
bool take_tagged_value(Value& v, U& out, std::string& fault);
template <TaggedUnion U>
void write_tagged(const U& value, std::string& out);
template <AnyTaggedUnion U>
Value tagged_to_value(U&& value);

template <class T>
bool read(TextReader& r, T& out);

template <class T>
bool read_unsigned(TextReader& r, T& out) {
  const int c = r.peek_ws();
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type(expecting<T>());
  Number n;
  if (!r.read_number(n)) return false;
  if (n.kind != Number::Kind::U64 || n.u > std::numeric_limits<T>::max()) {
    return r.fail_unsigned(n, expecting<T>());
  }
  out = static_cast<T>(n.u);
  return true;
}

// `limit` bounds the elements of the member `name`.
// Counts one element of a list of T that a budget counts.
template <class T>
bool count_element(HoldBudget& budget) noexcept {
  if constexpr (Listed<T>) {
    return budget.take_listed(1, T::listed_as);
  } else {
    return budget.take_member();
  }
}

template <class T>
bool read_sequence(TextReader& r, std::vector<T>& out,
                   std::size_t limit = std::numeric_limits<std::size_t>::max(), std::string_view name = {}) {
  if (r.peek_ws() != '[') return r.fail_invalid_type("a sequence");
  if (!r.enter()) return false;
  const std::size_t open = r.taken();
  r.take();
  out.clear();
  // A long array takes its final size once counted, rather than growing:
  // while a growing buffer moves, both are held. The room taken ahead never
  // passes the array's limit, nor what its text may take (room_for).
  bool sized = false;
  // Listed elements count toward their limit; strings and values, which cost
  // many times their text held, toward the members and elements held apart.
  constexpr bool kHeldApart = std::same_as<T, std::string> || std::same_as<T, Value>;
  [[maybe_unused]] HoldBudget* const budget = Listed<T> || kHeldApart ? HoldBudget::current() : nullptr;
  // Nor, for elements a budget counts, more than it still lets through.
  const auto size_for = [&](TextReader::Counted counted) {
    std::size_t room = TextReader::room_for(counted, sizeof(T));
    if constexpr (Listed<T>) {
      if (budget) room = std::min(room, budget->listed_left() + 1);
    } else if constexpr (kHeldApart) {
      if (budget) room = room_within(budget, room);
    }
    out.reserve(std::min(out.size() + room, limit));
    sized = true;
  };
  if (const std::optional<TextReader::Counted> counted = r.take_counted(open)) size_for(*counted);
  bool first = true;
  bool done = false;
  bool ok = true;
  while (ok) {
    if (!(ok = r.next_element(first, done)) || done) break;
    if (out.size() == limit) {
      ok = r.fail_at_peek(messages::too_many_elements(name, limit));
      break;
    }
    if constexpr (Listed<T> || kHeldApart) {
      if (budget && !count_element<T>(*budget)) {
        ok = r.fail_at_peek(budget->message());
        break;
      }
    }
    ok = read(r, out.emplace_back());
    if (ok && !sized && out.size() == TextReader::kCountedAhead) {
      size_for(r.count_rest());
    }
  }
  r.leave();
  if (!ok) {
    r.place_after_array();
    return false;
  }
  return r.end_array();
}

// Room for a list read from `elements`, taken ahead only while it costs no
// more than the elements already hold: an element larger than a value grows
// the list as elements read, so an array of tiny values that are not the
// element's kind fails at its first element rather than after room for every
// one was taken.
template <class T>
void reserve_for(std::vector<T>& out, const Array& elements) {
  if constexpr (sizeof(T) <= sizeof(Value)) out.reserve(elements.size());
}

// Reads the members of an object whose `{` has been taken, handing each name
// (decoded) to `member`, which reads the value.
template <class OnMember>
bool read_members(TextReader& r, OnMember&& member) {
  std::string scratch;
  bool first = true;
  bool done = false;
  for (;;) {
    if (!r.next_member(first, done)) return false;
    if (done) return true;
    std::string_view name;
    if (!r.read_string(name, scratch)) return false;
    if (!member(name)) return false;
  }
}

template <class T>
bool read_map(TextReader& r, Map<T>& out) {
  if (r.peek_ws() != '{') return r.fail_invalid_type("a map");
  if (!r.enter()) return false;
  r.take();
  out.clear();
  HoldBudget* const budget = HoldBudget::current();
  bool ok = read_members(r, [&](std::string_view name) {
    if (budget && !budget->take_member()) return r.fail_at_taken(budget->message());
    std::string key(name);
    T value{};
    if (!r.member_colon() || !read(r, value)) return false;
    out.insert(std::move(key), std::move(value));
    return true;
  });
  r.leave();
  if (!ok) {
    r.place_after_object();
    return false;
  }
  return r.end_object();
}

// An optional or three-state member's value once it is not null; a bounded
// sequence keeps its bound.
template <class T, class R, class M, Presence P>
bool read_present(TextReader& r, T& out, const Field<R, M, P>& field) {
  if constexpr (IsVector<T>::value) {
    if (field.max_elements != std::numeric_limits<std::size_t>::max()) {
      return read_sequence(r, out, field.max_elements, field.name);
    }
  }
  return read(r, out);
}

// One member's value by its class; the name and colon have been read.
template <class R, class M, Presence P>
bool read_field(TextReader& r, R& record, const Field<R, M, P>& field) {
  M& m = record.*(field.member);
  if constexpr (IsVector<M>::value && (P == Presence::Required || P == Presence::Defaulted)) {
    return read_sequence(r, m, field.max_elements, field.name);
  } else if constexpr (P == Presence::Required || P == Presence::Defaulted) {
    return read(r, m);
  } else if constexpr (P == Presence::Optional || P == Presence::OptionalOrNull) {
    if (r.peek_ws() == 'n') {
      r.take();
      m.reset();
      return r.read_ident("ull");
    }
    return read_present(r, m.emplace(), field);
  } else {
    if (r.peek_ws() == 'n') {
      r.take();
      m.set_null();
      return r.read_ident("ull");
    }
    return read_present(r, m.emplace(), field);
  }
}

template <class R, std::size_t... I>
std::size_t match_field([[maybe_unused]] std::string_view name, std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fields = R::record_fields();
  std::size_t index = sizeof...(I);
  static_cast<void>(((std::get<I>(fields).name == name ? (index = I, true) : false) || ...));
  return index;
}

template <class R, std::size_t... I>
bool read_field_at(TextReader& r, R& record, std::size_t index, std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fields = R::record_fields();
  bool ok = false;
  static_cast<void>(((index == I ? (ok = read_field(r, record, std::get<I>(fields)), true) : false) || ...));
  return ok;
}

template <class R, std::size_t... I>
bool check_required(TextReader& r, const std::bitset<sizeof...(I)>& seen, std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fields = R::record_fields();
  bool ok = true;
  ((ok = ok && (seen[I] || std::get<I>(fields).presence != Presence::Required ||
                r.fail_unplaced(messages::missing_field(std::get<I>(fields).name)))),
   ...);
  return ok;
}

template <Record R>
std::string unknown_field_message(std::string_view name) {
  [[maybe_unused]] constexpr auto fields = R::record_fields();
  std::string out = "unknown field `";
  out += name;
  out += "`, expected ";
  std::apply(
      [&](const auto&... field) {
        std::size_t i = 0;
        constexpr std::size_t n = sizeof...(field);
        if constexpr (n > 2) out += "one of ";
        ((out += (i == 0 ? "`" : n == 2 ? " or `" : ", `"), out += field.name, out += '`', ++i), ...);
      },
      fields);
  return out;
}

// The array form of a record: its members in declaration order, all of them.
template <Record R>
bool read_record_sequence(TextReader& r, R& out) {
  if (!r.enter()) return false;
  r.take();
  bool first = true;
  bool done = false;
  bool ok = true;
  std::size_t count = 0;
  std::apply(
      [&](const auto&... field) {
        ((ok = ok &&
               (done || (r.next_element(first, done) && (done || (read_field(r, out, field) && ++count))))),
         ...);
      },
      R::record_fields());
  if (ok && done) {
    std::string message = "invalid length ";
    message += std::to_string(count);
    message += ", expected ";
    message += expecting<R>();
    message += " with ";
    message += std::to_string(field_count<R>);
    message += " elements";
    ok = r.fail_unplaced(std::move(message));
  }
  r.leave();
  if (!ok) {
    r.place_after_array();
    return false;
  }
  const int c = r.peek_ws();
  if (c == ']') {
    r.take();
    return true;
  }
  if (c == ',') {
    r.take();
    return r.fail_at_peek(r.peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  return r.fail_at_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

template <Record R>
bool read_record(TextReader& r, R& out) {
  if constexpr (ReadsSequence<R>) {
    if (r.peek_ws() == '[') return read_record_sequence(r, out);
  }
  if (r.peek_ws() != '{') return r.fail_invalid_type(expecting<R>());
  if (!r.enter()) return false;
  const std::size_t open = r.taken();
  r.take();
  constexpr std::size_t n = field_count<R>;
  constexpr auto indices = std::make_index_sequence<n>();
  std::bitset<n> seen;
  // Many unknown members are given their room once, as a long object is.
  bool sized = false;
  HoldBudget* const budget = HoldBudget::current();
  if constexpr (!DeniesUnknownFields<R>) {
    if (const std::optional<TextReader::Counted> known = r.take_counted(open)) {
      out.unknown_fields.reserve(room_within(budget, TextReader::room_for_members(*known)));
      sized = true;
    }
  }
  bool ok = read_members(r, [&](std::string_view name) {
    const std::size_t index = match_field<R>(name, indices);
    if (index == n) {
      if constexpr (DeniesUnknownFields<R>) return r.fail_unplaced(unknown_field_message<R>(name));
      Object& unknown = out.unknown_fields;
      if (budget && !budget->take_member()) {
        return r.fail_at_taken(budget->message());
      }
      std::string key(name);
      Value value;
      if (!r.member_colon() || !r.parse_nested(value)) return false;
      unknown.insert(std::move(key), std::move(value));
      if (!sized && unknown.size() == TextReader::kCountedAhead) {
        unknown.reserve(unknown.size() + room_within(budget, TextReader::room_for_members(r.count_rest())));
        sized = true;
      }
      return true;
    }
    if (seen[index]) return r.fail_unplaced(messages::duplicate_field(name));
    seen[index] = true;
    return r.member_colon() && read_field_at(r, out, index, indices);
  });
  ok = ok && check_required<R>(r, seen, indices);
  r.leave();
  if (!ok) {
    r.place_after_object();
    return false;
  }
  return r.end_object();
}

// Each arm reads the value as it was written, repeated names and all; the
// faults of arms that do not read it are dropped. A failed arm is gone before
// the next is tried: arms may each hold a copy of a large member they kept
// as unknown.
template <class U, std::size_t I>
bool read_one_arm(std::string_view text, bool keep_nested_text, U& out) {
  TextReader arm_reader(text);
  if (keep_nested_text) arm_reader.keep_nested_text();
  std::variant_alternative_t<I, typename U::variant_type> arm{};
  const BudgetMark counted;
  if (!read(arm_reader, arm)) {
    counted.rewind();
    return false;
  }
  out.template emplace<I>(std::move(arm));
  return true;
}

template <class U, std::size_t I = 0>
bool read_arm(std::string_view text, bool keep_nested_text, U& out) {
  if constexpr (I == std::variant_size_v<typename U::variant_type>) {
    return false;
  } else {
    return read_one_arm<U, I>(text, keep_nested_text, out) ||
           read_arm<U, I + 1>(text, keep_nested_text, out);
  }
}

// Most values are read by the first arm, so that arm reads in place, and
// only a value it does not take is buffered for the others. Both ways give the
// same result: reading in place meets a fault of the text at the byte where
// buffering would have met it, and otherwise reads what the arm would read
// from the buffered copy.
template <class U>
bool read_union(TextReader& r, U& out) {
  using First = std::variant_alternative_t<0, typename U::variant_type>;
  std::size_t next_arm = 0;
  if constexpr (std::same_as<First, std::string>) {
    if (r.peek_ws() == '"') {
      r.take();
      return r.read_string(out.template emplace<0>());
    }
  } else if constexpr (Record<First>) {
    if (r.peek_ws() == '{') {
      const TextReader::Mark before = r.mark();
      const BudgetMark counted;
      {
        First arm{};
        if (read(r, arm)) {
          out.template emplace<0>(std::move(arm));
          return true;
        }
      }
      r.rewind(before);
      counted.rewind();
      next_arm = 1;
    }
  }
  r.peek_ws();
  const std::size_t start = r.taken();
  if (!r.skip_value()) return false;
  const std::string_view text = r.text().substr(start, r.taken() - start);
  const bool keep = r.keeps_nested_text();
  if (next_arm == 0 ? read_arm<U, 0>(text, keep, out) : read_arm<U, 1>(text, keep, out)) return true;
  return r.fail_unplaced(messages::no_matching_variant(U::union_name));
}

// The record reads in place; only when it refuses an object is the object
// read again as a value, to see whether it is one to keep. Otherwise the
// record's own fault, found where reading the bare record finds it, stands.
template <class T>
bool read_record_or_object(TextReader& r, T& out) {
  if (r.peek_ws() != '{') return read(r, out.template emplace<0>());
  TextReader before = r;
  const BudgetMark counted;
  if (read(r, out.template emplace<0>())) return true;
  counted.rewind();
  TextReader refused = std::move(r);
  r = std::move(before);
  Value whole;
  if (r.parse_value(whole) && !T::claimed_by_record(whole.as_object())) {
    out.template emplace<1>(std::move(whole));
    return true;
  }
  r = std::move(refused);
  return false;
}

template <class T>
bool read(TextReader& r, T& out) {
  if constexpr (Indirect<T>) {
    return read(r, *out);
  } else if constexpr (Record<T>) {
    return read_record(r, out);
  } else if constexpr (TaggedUnion<T>) {
    return read_tagged(r, out);
  } else if constexpr (std::same_as<T, std::string>) {
    if (r.peek_ws() != '"') return r.fail_invalid_type("a string");
    r.take();
    return r.read_string(out);
  } else if constexpr (std::same_as<T, bool>) {
    const int c = r.peek_ws();
    if (c != 't' && c != 'f') return r.fail_invalid_type("a boolean");
    r.take();
    out = c == 't';
    return r.read_ident(c == 't' ? "rue" : "alse");
  } else if constexpr (std::same_as<T, std::uint8_t> || std::same_as<T, std::uint32_t> ||
                       std::same_as<T, std::uint64_t>) {
    return read_unsigned(r, out);
  } else if constexpr (std::same_as<T, double>) {
    const int c = r.peek_ws();
    if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type("f64");
    Number n;
    if (!r.read_number(n)) return false;
    out = n.kind == Number::Kind::U64   ? static_cast<double>(n.u)
          : n.kind == Number::Kind::I64 ? static_cast<double>(n.i)
                                        : n.d;
    return true;
  } else if constexpr (std::same_as<T, Value>) {
    return r.parse_nested(out);
  } else if constexpr (IsVector<T>::value) {
    return read_sequence(r, out);
  } else if constexpr (IsMap<T>::value) {
    return read_map(r, out);
  } else if constexpr (IsOptional<T>::value) {
    if (r.peek_ws() == 'n') {
      r.take();
      out.reset();
      return r.read_ident("ull");
    }
    return read(r, out.emplace());
  } else if constexpr (RecordOrObjectType<T>) {
    return read_record_or_object(r, out);
  } else {
    static_assert(UnionType<T>, "not a JSON member type");
    return read_union(r, out);
  }
}

// ---- reading values -------------------------------------------------------
//
// The value form walks the Value itself by the same rules as the text form;
// only what text alone can get wrong (syntax, repeated names, positions) has
// no counterpart. A Value holds no non-finite number in JSON terms: like the
// writer, the reader takes one as null. It counts no nesting levels: a value
// too deep for the text reader can only have been built by code.

// "invalid type: {}" describes the value found: "null", "boolean `true`",
// "integer `3`", "floating point `1.5`", "string \"x\"", "sequence", "map".
void describe_value(const Value& value, std::string& out);

inline const Value& as_written(const Value& value) noexcept {
  static const Value null;
  if (const double* d = value.if_double(); d && !std::isfinite(*d)) return null;
  return value;
}

inline bool fail_value(std::string& fault, std::string message) {
  fault = std::move(message);
  return false;
}

inline bool fail_value_type(const Value& value, std::string_view expected, std::string& fault) {
  std::string message = "invalid type: ";
  describe_value(value, message);
  message += ", expected ";
  message += expected;
  return fail_value(fault, std::move(message));
}

template <class T>
bool read_value(const Value& value, T& out, std::string& fault);

template <class T>
bool read_unsigned_value(const Value& v, T& out, std::string& fault) {
  if (const std::uint64_t* n = v.if_u64(); n && *n <= std::numeric_limits<T>::max()) {
    out = static_cast<T>(*n);
    return true;
  }
  if (!v.is_number()) return fail_value_type(v, expecting<T>(), fault);
  std::string message = v.is_double() ? "invalid type: " : "invalid value: ";
  describe_value(v, message);
  message += ", expected ";
  message += expecting<T>();
  return fail_value(fault, std::move(message));
}

// A member's value read into `out`: copied from a value the reader only borrows, or moved out of
// one it owns (a tagged union's body is read once, and its strings and kept values are most of a
// reply's bytes).
template <class T>
bool read_member_value(const Value& v, T& out, std::string& fault) {
  return read_value(v, out, fault);
}

template <Record R>
bool take_record_members(Object& members, R& out, std::string& fault);

template <class T>
bool read_member_value(Value& v, T& out, std::string& fault) {
  if constexpr (Record<T>) {
    if (Object* members = v.if_object()) return take_record_members(*members, out, fault);
  } else if constexpr (TaggedUnion<T>) {
    if (v.is_object()) return take_tagged_value(v, out, fault);
  } else if constexpr (IsVector<T>::value) {
    // A list of numbers kept as text is read from its text (read_value).
    if (Array* elements = ScalarList<T> && v.if_kept_text() ? nullptr : v.if_array()) {
      out.clear();
      reserve_for(out, *elements);
      for (Value& element : *elements) {
        if (!read_member_value(element, out.emplace_back(), fault)) return false;
      }
      return true;
    }
  } else if constexpr (std::same_as<T, std::string>) {
    if (std::string* s = v.if_string()) {
      out = std::move(*s);
      return true;
    }
  } else if constexpr (std::same_as<T, Value>) {
    if (&as_written(v) == &v) {
      out = std::move(v);
      return true;
    }
  }
  return read_value(v, out, fault);
}

// The elements of the array `v` (0 for any other value); one kept as text is
// counted by skipping them, none read into a value, up to `most`: more count
// as `most`.
inline std::size_t elements_up_to(const Value& v, std::size_t most) {
  const std::string* kept = v.if_kept_text();
  if (!kept) {
    const Array* elements = v.if_array();
    return elements ? elements->size() : 0;
  }
  TextReader r(*kept);
  if (r.peek_ws() != '[') return 0;
  r.take();
  bool first = true;
  bool done = false;
  std::size_t n = 0;
  for (; n < most && r.next_element(first, done) && !done; ++n) {
    if (!r.skip_value()) break;
  }
  return n;
}

// One member's value by its class: null clears an optional member and marks a three-state one
// null; anything else is read into the member, or into the optional's new value. `V` is `Value`
// when the member's value may be taken apart, `const Value` when it is copied.
template <class V, class R, class M, Presence P>
bool read_field_value(V& value, R& record, const Field<R, M, P>& field, std::string& fault) {
  M& m = record.*(field.member);
  if constexpr (P != Presence::Required && P != Presence::Defaulted) {
    if (as_written(value).is_null()) {
      if constexpr (P == Presence::ThreeState) {
        m.set_null();
      } else {
        m.reset();
      }
      return true;
    }
  }
  // A bounded sequence is refused before any element is read or room is
  // taken for its records; one kept as text is counted in its text, before
  // its elements become values.
  // An unbounded one is left as it is: a list kept as text may be read from
  // its text.
  if constexpr (IsVector<typename HeldBy<M>::type>::value) {
    if (field.max_elements != std::numeric_limits<std::size_t>::max()) {
      if (elements_up_to(as_written(value), field.max_elements + 1) > field.max_elements) {
        return fail_value(fault, messages::too_many_elements(field.name, field.max_elements));
      }
    }
  }
  if constexpr (P != Presence::Required && P != Presence::Defaulted) {
    return read_member_value(value, m.emplace(), fault);
  } else {
    return read_member_value(value, m, fault);
  }
}

template <class V, class R, std::size_t... I>
bool read_field_value_at(V& v, R& record, std::size_t index, std::string& fault, std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fields = R::record_fields();
  bool ok = false;
  static_cast<void>(
      ((index == I ? (ok = read_field_value(v, record, std::get<I>(fields), fault), true) : false) || ...));
  return ok;
}

template <class R, std::size_t... I>
bool check_required_value(const std::bitset<sizeof...(I)>& seen, std::string& fault,
                          std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fields = R::record_fields();
  bool ok = true;
  ((ok = ok && (seen[I] || std::get<I>(fields).presence != Presence::Required ||
                fail_value(fault, messages::missing_field(std::get<I>(fields).name)))),
   ...);
  return ok;
}

template <Record R>
bool read_record_sequence_value(const Array& elements, R& out, std::string& fault) {
  constexpr std::size_t n = field_count<R>;
  std::size_t count = 0;
  bool ok = true;
  std::apply(
      [&](const auto&... field) {
        ((ok = ok && (count >= elements.size() ||
                      (read_field_value(elements[count], out, field, fault) && ++count))),
         ...);
      },
      R::record_fields());
  if (!ok) return false;
  if (count < n) {
    std::string message = "invalid length ";
    message += std::to_string(count);
    message += ", expected ";
    message += expecting<R>();
    message += " with ";
    message += std::to_string(n);
    message += " elements";
    return fail_value(fault, std::move(message));
  }
  if (elements.size() > n) return fail_value(fault, "trailing characters");
  return true;
}

template <Record R>
bool read_record_value(const Value& v, R& out, std::string& fault) {
  if constexpr (ReadsSequence<R>) {
    if (const Array* elements = v.if_array()) return read_record_sequence_value(*elements, out, fault);
  }
  const Object* members = v.if_object();
  if (!members) return fail_value_type(v, expecting<R>(), fault);
  constexpr std::size_t n = field_count<R>;
  constexpr auto indices = std::make_index_sequence<n>();
  std::bitset<n> seen;
  for (const Member& m : *members) {
    const std::size_t index = match_field<R>(m.name, indices);
    if (index == n) {
      if constexpr (DeniesUnknownFields<R>) return fail_value(fault, unknown_field_message<R>(m.name));
      out.unknown_fields.insert(m.name, m.value);
      continue;
    }
    seen[index] = true;
    if (!read_field_value_at(m.value, out, index, fault, indices)) return false;
  }
  return check_required_value<R>(seen, fault, indices);
}

// A record read from an object the reader owns, by the rules of
// read_record_value, but with the members' values taken apart rather than
// copied. A long object becomes the record's unknown members itself, its
// known members taken out in place, so that its names are not hashed again.
template <Record R>
bool take_record_members(Object& members, R& out, std::string& fault) {
  constexpr std::size_t n = field_count<R>;
  constexpr auto indices = std::make_index_sequence<n>();
  std::bitset<n> seen;
  std::array<std::size_t, n> known{};  // the known members' positions, ascending
  std::size_t known_count = 0;
  const bool keep_whole = members.name_index() != nullptr;
  for (std::size_t i = 0; i < members.size(); ++i) {
    Member& m = members[i];
    const std::size_t index = match_field<R>(m.name, indices);
    if (index == n) {
      if constexpr (DeniesUnknownFields<R>) return fail_value(fault, unknown_field_message<R>(m.name));
      // The names of one object are distinct already.
      if (!keep_whole) out.unknown_fields.push_back_new(std::move(m.name), std::move(m.value));
      continue;
    }
    seen[index] = true;
    known[known_count++] = i;
    if (!read_field_value_at(m.value, out, index, fault, indices)) return false;
  }
  if (keep_whole) {
    members.erase_at(std::span<const std::size_t>(known.data(), known_count));
    out.unknown_fields.append(std::move(members));
  }
  return check_required_value<R>(seen, fault, indices);
}

// Each arm reads the whole value; the faults of arms that do not are
// dropped, and a failed arm is gone before the next is tried.
template <class U, std::size_t I>
bool read_one_arm_value(const Value& v, U& out) {
  std::variant_alternative_t<I, typename U::variant_type> arm{};
  std::string ignored;
  const BudgetMark counted;
  if (!read_value(v, arm, ignored)) {
    counted.rewind();
    return false;
  }
  out.template emplace<I>(std::move(arm));
  return true;
}

template <class U, std::size_t I = 0>
bool read_arm_value(const Value& v, U& out) {
  if constexpr (I == std::variant_size_v<typename U::variant_type>) {
    return false;
  } else {
    return read_one_arm_value<U, I>(v, out) || read_arm_value<U, I + 1>(v, out);
  }
}

template <class T>
bool read_value(const Value& value, T& out, std::string& fault) {
  const Value& v = as_written(value);
  if constexpr (Indirect<T>) {
    return read_value(v, *out, fault);
  } else if constexpr (Record<T>) {
    return read_record_value(v, out, fault);
  } else if constexpr (TaggedUnion<T>) {
    return read_tagged_value(v, out, fault);
  } else if constexpr (std::same_as<T, std::string>) {
    const std::string* s = v.if_string();
    if (!s) return fail_value_type(v, "a string", fault);
    out = *s;
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    const bool* b = v.if_bool();
    if (!b) return fail_value_type(v, "a boolean", fault);
    out = *b;
    return true;
  } else if constexpr (std::same_as<T, std::uint8_t> || std::same_as<T, std::uint32_t> ||
                       std::same_as<T, std::uint64_t>) {
    return read_unsigned_value(v, out, fault);
  } else if constexpr (std::same_as<T, double>) {
    const std::optional<double> d = v.number_as_double();
    if (!d) return fail_value_type(v, "f64", fault);
    out = *d;
    return true;
  } else if constexpr (std::same_as<T, Value>) {
    out = v;
    return true;
  } else if constexpr (IsVector<T>::value) {
    if constexpr (ScalarList<T>) {
      // Read from the text: its elements are single values, which the text
      // form reads and describes as the value form does.
      if (const std::string* kept = v.if_kept_text()) {
        TextReader r(*kept);
        if (read_sequence(r, out)) return true;
        return fail_value(fault, r.error().message);
      }
    }
    if constexpr (Listed<typename T::value_type>) {
      // Counted before the text is read into: one past what the budget
      // still allows is enough to refuse.
      if (HoldBudget* const budget = HoldBudget::current()) {
        if (!budget->take_listed(elements_up_to(v, budget->listed_left() + 1), T::value_type::listed_as)) {
          return fail_value(fault, budget->message());
        }
      }
    }
    const Array* elements = v.if_array();
    if (!elements) return fail_value_type(v, "a sequence", fault);
    out.clear();
    reserve_for(out, *elements);
    for (const Value& element : *elements) {
      if (!read_value(element, out.emplace_back(), fault)) return false;
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    const Object* members = v.if_object();
    if (!members) return fail_value_type(v, "a map", fault);
    out.clear();
    for (const Member& m : *members) {
      typename decltype(out.entries)::value_type::second_type item{};
      if (!read_value(m.value, item, fault)) return false;
      out.insert(m.name, std::move(item));
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return read_value(v, out.emplace(), fault);
  } else if constexpr (RecordOrObjectType<T>) {
    const BudgetMark counted;
    if (read_value(v, out.template emplace<0>(), fault)) return true;
    counted.rewind();
    const Object* members = v.if_object();
    if (!members || T::claimed_by_record(*members)) return false;
    out.template emplace<1>(v);
    return true;
  } else {
    static_assert(UnionType<T>, "not a JSON member type");
    if (read_arm_value(v, out)) return true;
    return fail_value(fault, messages::no_matching_variant(T::union_name));
  }
}

// ---- writing text ---------------------------------------------------------

template <class T>
void write(const T& value, std::string& out);

inline void write_name(std::string_view name, std::string& out, bool& first) {
  if (!first) out += ',';
  first = false;
  write_string(name, out);
  out += ':';
}

template <class R, class M, Presence P>
void write_field(const R& record, const Field<R, M, P>& field, std::string& out, bool& first) {
  const M& m = record.*(field.member);
  if constexpr (P == Presence::Required || P == Presence::Defaulted) {
    write_name(field.name, out, first);
    write(m, out);
  } else if constexpr (P == Presence::Optional) {
    if (!m) return;
    write_name(field.name, out, first);
    write(*m, out);
  } else if constexpr (P == Presence::OptionalOrNull) {
    write_name(field.name, out, first);
    if (m) {
      write(*m, out);
    } else {
      out += "null";
    }
  } else {
    if (m.is_absent()) return;
    write_name(field.name, out, first);
    if (m.has_value()) {
      write(m.value(), out);
    } else {
      out += "null";
    }
  }
}

// The members of a record, without its braces: a tagged union writes its tag first.
template <Record R>
void write_members(const R& record, std::string& out, bool& first) {
  std::apply([&](const auto&... field) { (write_field(record, field, out, first), ...); },
             R::record_fields());
  for (const Member& m : record.unknown_fields) {
    write_name(m.name, out, first);
    json::write(m.value, out);
  }
}

template <Record R>
void write_record(const R& record, std::string& out) {
  out += '{';
  bool first = true;
  write_members(record, out, first);
  out += '}';
}

template <class T>
void write(const T& value, std::string& out) {
  if constexpr (Indirect<T>) {
    write(*value, out);
  } else if constexpr (Record<T>) {
    write_record(value, out);
  } else if constexpr (TaggedUnion<T>) {
    write_tagged(value, out);
  } else if constexpr (std::same_as<T, std::string>) {
    write_string(value, out);
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::same_as<T, std::uint8_t> || std::same_as<T, std::uint32_t> ||
                       std::same_as<T, std::uint64_t>) {
    write_u64(value, out);
  } else if constexpr (std::same_as<T, double>) {
    write_double(value, out);
  } else if constexpr (std::same_as<T, Value>) {
    json::write(value, out);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      write(value[i], out);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value.entries) {
      write_name(k, out, first);
      write(v, out);
    }
    out += '}';
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      write(*value, out);
    } else {
      out += "null";
    }
  } else {
    static_assert(UnionType<T> || RecordOrObjectType<T>, "not a JSON member type");
    std::visit([&](const auto& arm) { write(arm, out); }, value.as_variant());
  }
}

// ---- building values ------------------------------------------------------

template <class T>
Value value_of(T&& value);

// One field of `record`, whose owner was passed as `Owner&&`.
template <class Owner, class R, class M, Presence P>
void put_field(R& record, const Field<std::remove_const_t<R>, M, P>& field, Object& out) {
  auto& m = record.*(field.member);
  if constexpr (P == Presence::Required || P == Presence::Defaulted) {
    out.push_back_new(std::string(field.name), value_of(pass_on<Owner>(m)));
  } else if constexpr (P == Presence::Optional) {
    if (m) out.push_back_new(std::string(field.name), value_of(pass_on<Owner>(*m)));
  } else if constexpr (P == Presence::OptionalOrNull) {
    out.push_back_new(std::string(field.name), m ? value_of(pass_on<Owner>(*m)) : Value());
  } else {
    if (!m.is_absent())
      out.push_back_new(std::string(field.name),
                        m.has_value() ? value_of(pass_on<Owner>(m.value())) : Value());
  }
}

// The members of a record into `out`, after any it already holds: moved out
// of a record passed as an rvalue, copied from any other.
template <class R>
void put_members(R&& record, Object& out) {
  std::apply([&](const auto&... field) { (put_field<R>(record, field, out), ...); },
             std::remove_cvref_t<R>::record_fields());
  auto&& unknown = pass_on<R>(record.unknown_fields);
  if (unknown.name_index()) {
    out.append(std::forward<decltype(unknown)>(unknown));  // the index comes along: no name is hashed again
    return;
  }
  for (auto& m : record.unknown_fields) out.insert(pass_on<R>(m.name), pass_on<R>(m.value));
}

template <class T>
Value value_of(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (Indirect<V>) {
    return value_of(pass_on<T>(*value));
  } else if constexpr (Record<V>) {
    Object out;
    // Many unknown members come with their own index (put_members appends
    // them, index and all), which a reserve here would only build in vain.
    const Object& unknown = value.unknown_fields;
    out.reserve(field_count<V> + (unknown.name_index() ? 0 : unknown.size()));
    put_members(std::forward<T>(value), out);
    return out;
  } else if constexpr (TaggedUnion<V>) {
    return tagged_to_value(std::forward<T>(value));
  } else if constexpr (std::same_as<V, double>) {
    return std::isfinite(value) ? Value(value) : Value();
  } else if constexpr (std::same_as<V, std::string> || std::same_as<V, bool> || std::same_as<V, Value> ||
                       std::same_as<V, std::uint8_t> || std::same_as<V, std::uint32_t> ||
                       std::same_as<V, std::uint64_t>) {
    return Value(pass_on<T>(value));
  } else if constexpr (ScalarList<V>) {
    std::string text;
    write(value, text);
    return Value(KeptText{std::move(text)});
  } else if constexpr (IsVector<V>::value) {
    Array out;
    out.reserve(value.size());
    for (auto& item : value) out.push_back(value_of(pass_on<T>(item)));
    return out;
  } else if constexpr (IsMap<V>::value) {
    Object out;
    out.reserve(value.entries.size());
    for (auto& [k, v] : value.entries) out.push_back_new(pass_on<T>(k), value_of(pass_on<T>(v)));
    return out;
  } else if constexpr (IsOptional<V>::value) {
    return value ? value_of(pass_on<T>(*value)) : Value();
  } else {
    static_assert(UnionType<V> || RecordOrObjectType<V>, "not a JSON member type");
    return std::visit([](auto& arm) { return value_of(pass_on<T>(arm)); }, value.as_variant());
  }
}

}  // namespace detail

// ---- operations -----------------------------------------------------------

// How the arrays and objects inside a record's members that hold any JSON
// value (its unknown members included) are held: as trees, or as the text
// they were read from until code looks inside them (a provider's reply,
// whose pass-through members are mostly only written back).
enum class Nested : bool { Trees, KeptText };

template <class T>
[[nodiscard]] std::expected<T, Error> from_json(std::string_view text, Nested nested = Nested::Trees) {
  detail::TextReader r(text);
  if constexpr (detail::ConcealsStringValues<T>) r.conceal_string_values();
  if (nested == Nested::KeptText) r.keep_nested_text();
  T out{};
  if (detail::read(r, out)) {
    if (r.peek_ws() < 0) return out;
    r.fail_at_peek("trailing characters");
  }
  r.place();
  return std::unexpected(r.error());
}

// The same under a HoldBudget of `limits` for the whole read. A limit passed
// where the read could not stop (a value held as text, read into on first
// use) fails the read all the same, without a position.
template <class T>
[[nodiscard]] std::expected<T, Error> from_json(std::string_view text, Nested nested, HoldBudget::Limits limits) {
  HoldBudget budget(limits);
  std::expected<T, Error> out = from_json<T>(text, nested);
  if (budget.exceeded() && (out || out.error().message != budget.message())) {
    return std::unexpected(Error{.message = budget.message(), .position = std::nullopt});
  }
  return out;
}

template <class T>
void write_json(const T& value, std::string& out) {
  detail::write(value, out);
}

template <class T>
[[nodiscard]] std::string to_json(const T& value) {
  std::string out;
  detail::write(value, out);
  return out;
}

// The value form reads what the text form reads from the value's own text;
// its messages carry no position.
template <class T>
[[nodiscard]] std::expected<T, Error> from_value(const Value& value) {
  T out{};
  std::string fault;
  if (detail::read_value(value, out, fault)) return out;
  return std::unexpected(Error{.message = std::move(fault), .position = std::nullopt});
}

// The same from a value that may be taken apart: what it holds is moved
// rather than copied where it can be.
template <class T>
[[nodiscard]] std::expected<T, Error> from_value(Value&& value) {
  T out{};
  std::string fault;
  if (detail::read_member_value(value, out, fault)) return out;
  return std::unexpected(Error{.message = std::move(fault), .position = std::nullopt});
}

// Copies from an lvalue; takes an rvalue apart, moving what it holds.
template <class T>
[[nodiscard]] Value to_value(T&& value) {
  return detail::value_of(std::forward<T>(value));
}

}  // namespace corvane::json
