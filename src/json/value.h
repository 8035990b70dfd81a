// A JSON value whose objects keep their members in insertion order.
//
// Numbers keep the form their text gave them: a whole number that fits is an
// unsigned 64-bit integer, a negative whole number that fits a signed one,
// anything else a double. Strings are byte strings and may hold NUL.
//
// An array or object read from a provider's reply may be held as the text it
// was read from (already checked), rather than as a tree: a tree node costs
// forty bytes where the text of a small element costs two, and most of what a
// reply carries beyond its known members is only ever written back. Such a
// value reports its kind, is written from its text, and is read into (one
// level of it, its own arrays and objects again held as text) the first time
// code looks inside it. Looking inside changes how a const value is held, so
// a value holding text must not be read by two threads at once. Only the
// readers of replies and stream events, and the value form of a list of
// numbers (log-probability bytes), make such values; the calls that make
// them do not share them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/name_index.h"

namespace corvane::json {

class Value;
struct Member;
using Array = std::vector<Value>;

// An ordered map from member name to value with unique names. Inserting a name
// that is present replaces its value where it stands; removing a member moves
// the last member into its place (callers rely on this order).
//
// Members sit in one contiguous sequence; past a few members a hash index of
// the names keeps lookups, inserts and removals constant-time, so an object
// of n members is built in O(n). A member's name must not be changed through
// the iterators, which would leave the index behind.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // Defined where Member is complete, so that Value can hold an Object.
  Object() noexcept;
  // Takes members whose names are already unique, in their order.
  explicit Object(std::vector<Member> unique_members) noexcept;
  // The same, with the index of exactly these names at these positions, so
  // that the names need not be hashed again.
  Object(std::vector<Member> unique_members, detail::NameIndex index);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  // Makes room for n members, their index included, so that growing to n
  // neither moves the members nor rehashes the names.
  void reserve(std::size_t n);
  // The most reserve takes per member.
  [[nodiscard]] static std::size_t reserved_bytes_per_member() noexcept;
  void clear() noexcept;

  // Objects this small are searched member by member.
  static constexpr std::size_t kLinearUpTo = 16;

  [[nodiscard]] const Value* find(std::string_view name) const noexcept;
  [[nodiscard]] Value* find(std::string_view name) noexcept;
  [[nodiscard]] bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

  // Puts `value` under `name`: in place when the name is present, else at the end.
  Value& insert(std::string name, Value value);
  // Takes the member out by swap-removal; nothing when the name is absent.
  std::optional<Value> remove(std::string_view name);
  // Appends without looking for the name; the caller knows it is new.
  Value& push_back_new(std::string name, Value value);
  // Moves `tail`'s members after these, as inserting them one by one in
  // order would: a name already here takes the tail's value where it stands.
  void append(Object&& tail);
  // The same with copies of `tail`'s members.
  void append(const Object& tail);
  // Takes out the members at `positions` (ascending), the others keeping
  // their order.
  void erase_at(std::span<const std::size_t> positions);

  // The index of the names, when the object has one (past kLinearUpTo).
  [[nodiscard]] const detail::NameIndex* name_index() const noexcept { return index_.get(); }

  [[nodiscard]] iterator begin() noexcept;
  [[nodiscard]] iterator end() noexcept;
  [[nodiscard]] const_iterator begin() const noexcept;
  [[nodiscard]] const_iterator end() const noexcept;
  [[nodiscard]] Member& operator[](std::size_t i) noexcept;
  [[nodiscard]] const Member& operator[](std::size_t i) const noexcept;

  // Equal when the same members stand in the same order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  [[nodiscard]] std::size_t position_of(std::string_view name) const noexcept;
  [[nodiscard]] bool takes_index_of(const Object& tail) const noexcept;
  void index_head_into(detail::NameIndex& tail_index, std::size_t total) const;
  void index_last();
  void start_index(std::size_t room);

  std::vector<Member> members_;
  // Present once the object has outgrown kLinearUpTo; held by pointer so that
  // an Object, and so every Value, stays as small as a string.
  std::unique_ptr<detail::NameIndex> index_;
};

// The checked JSON text of an array or object, as read: whitespace and all.
struct KeptText {
  std::string text;

  friend bool operator==(const KeptText&, const KeptText&) = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, Double, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  // Whole numbers take the reader's form: non-negative ones are u64.
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n)
  noexcept {
    if constexpr (std::signed_integral<T>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) noexcept : data_(d) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}
  // `kept.text` must be the text of one JSON array or object, starting at its
  // bracket, that the reader has checked.
  explicit Value(KeptText kept) noexcept : data_(std::move(kept)) {}

  [[nodiscard]] Kind kind() const noexcept {
    const std::size_t i = data_.index();
    if (i != kKeptIndex) return static_cast<Kind>(i);
    // A moved-from text is empty: whatever it reads as, it must not be read past its end.
    const std::string& text = std::get<KeptText>(data_).text;
    return !text.empty() && text.front() == '[' ? Kind::Array : Kind::Object;
  }
  // The text an array or object is still held as; null once it has been read
  // into, or for any other value.
  [[nodiscard]] const std::string* if_kept_text() const noexcept {
    const KeptText* kept = std::get_if<KeptText>(&data_);
    return kept ? &kept->text : nullptr;
  }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const noexcept { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_u64() const noexcept { return kind() == Kind::U64; }
  [[nodiscard]] bool is_i64() const noexcept { return kind() == Kind::I64; }
  [[nodiscard]] bool is_double() const noexcept { return kind() == Kind::Double; }
  [[nodiscard]] bool is_number() const noexcept {
    return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::Double;
  }
  [[nodiscard]] bool is_string() const noexcept { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const noexcept { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const noexcept { return kind() == Kind::Object; }

  // Pointers to the held alternative, or null when the value is of another kind.
  [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
  [[nodiscard]] const std::uint64_t* if_u64() const noexcept { return std::get_if<std::uint64_t>(&data_); }
  [[nodiscard]] const std::int64_t* if_i64() const noexcept { return std::get_if<std::int64_t>(&data_); }
  [[nodiscard]] const double* if_double() const noexcept { return std::get_if<double>(&data_); }
  [[nodiscard]] const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
  [[nodiscard]] std::string* if_string() noexcept { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const Array* if_array() const { return std::get_if<Array>(&settled()); }
  [[nodiscard]] Array* if_array() { return std::get_if<Array>(&settled()); }
  [[nodiscard]] const Object* if_object() const { return std::get_if<Object>(&settled()); }
  [[nodiscard]] Object* if_object() { return std::get_if<Object>(&settled()); }

  // Checked access: the caller has looked at kind() first.
  [[nodiscard]] bool as_bool() const { return std::get<bool>(data_); }
  [[nodiscard]] std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  [[nodiscard]] std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  [[nodiscard]] double as_double() const { return std::get<double>(data_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(data_); }
  [[nodiscard]] std::string& as_string() { return std::get<std::string>(data_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(settled()); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(settled()); }
  [[nodiscard]] const Object& as_object() const { return std::get<Object>(settled()); }
  [[nodiscard]] Object& as_object() { return std::get<Object>(settled()); }

  // Any number as a double (u64 and i64 converted); nothing for other kinds.
  [[nodiscard]] std::optional<double> number_as_double() const noexcept;

  // Same kind and same content; objects compare member by member in order.
  // Values held as text compare as what the text reads as.
  friend bool operator==(const Value& a, const Value& b) {
    if (a.if_kept_text() || b.if_kept_text()) {
      const KeptText* ka = std::get_if<KeptText>(&a.data_);
      const KeptText* kb = std::get_if<KeptText>(&b.data_);
      if (ka && kb && ka->text == kb->text) return true;
      return a.settled() == b.settled();
    }
    return a.data_ == b.data_;
  }

 private:
  using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
                            Object, KeptText>;
  static constexpr std::size_t kKeptIndex = 8;

  // The value as a tree one level deep: text is read on first use (which,
  // like building any tree, may fail to allocate).
  Data& settled() const {
    if (data_.index() == kKeptIndex) read_kept();
    return data_;
  }
  void read_kept() const;

  // Mutable: reading held text into a tree changes how the value is held,
  // not what it is.
  mutable Data data_;
};

struct Member {
  std::string name;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

// Object's inline members need Member complete.
inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline void Object::clear() noexcept {
  members_.clear();
  index_.reset();
}
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline Member& Object::operator[](std::size_t i) noexcept { return members_[i]; }
inline const Member& Object::operator[](std::size_t i) const noexcept { return members_[i]; }

}  // namespace corvane::json
