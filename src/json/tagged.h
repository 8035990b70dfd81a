// Unions tagged by their member `type`, read by one dispatch over a table of
// tags kept beside the records:
//
//   struct Source : json::Tagged<Base64Source, UrlSource> {
//     using Tagged::Tagged;
//     enum Variant : std::size_t { Base64, Url, Raw };
//     static constexpr std::array<std::string_view, 2> tags = {"base64", "url"};
//   };
//
// Tag i names variant i; the last variant (`Raw`) holds an object of any other
// kind whole, so a kind without a record passes through reading and writing
// unchanged. A body may serve several tags (the variants then share a type and
// are told apart by index), and may be held out of line (a holder with an
// `element_type` and `*`), so that large, rare kinds do not size every value.
//
// The dispatch:
//   - a value that is not an object, or an object without `type`, fails with
//     "missing field `type`";
//   - a `type` that is not a string fails with "`type` must be a string naming
//     the variant, found {}" (the value as compact JSON);
//   - a string that is none of the tags (compared byte for byte) gives `Raw`,
//     the object untouched;
//   - a tag of the table has `type` taken out by swap removal and the rest read
//     as the variant's body record; the body's fault is the union's fault, and
//     a known tag never falls back to `Raw`.
// Read from text, the value is read whole first (a repeated name keeps its
// first place and its last value) and then dispatched; a fault is placed like
// any other record fault. Written, a variant is `type` first, then the body's
// members; `Raw` is the held value exactly.
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/error.h"
#include "json/messages.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane::json {

// Takes the member `type` out of `object` and returns its value; nothing when
// there is none. The object's last member moves into the place `type` held.
inline std::optional<Value> remove_type_key(Object& object) { return object.remove("type"); }

template <class... Bodies>
struct Tagged : std::variant<Bodies..., Value> {
  using variant_type = std::variant<Bodies..., Value>;
  using std::variant<Bodies..., Value>::variant;
  using std::variant<Bodies..., Value>::operator=;

  [[nodiscard]] const variant_type& as_variant() const noexcept { return *this; }
  [[nodiscard]] variant_type& as_variant() noexcept { return *this; }
};

namespace detail {

// The body record a variant's alternative holds, inline or out of line.
template <class T>
T& body_of(T& body) {
  return body;
}
template <class T>
const T& body_of(const T& body) {
  return body;
}
template <Indirect T>
typename T::element_type& body_of(T& held) {
  return *held;
}
template <Indirect T>
const typename T::element_type& body_of(const T& held) {
  return *held;
}

template <TaggedUnion U>
constexpr std::size_t raw_index() {
  constexpr std::size_t n = std::variant_size_v<typename U::variant_type> - 1;
  static_assert(U::tags.size() == n, "one tag per variant but the last");
  static_assert(std::same_as<std::variant_alternative_t<n, typename U::variant_type>, Value>,
                "the last variant keeps the whole object");
  return n;
}

// The variant `value` names: a tag's index, or the raw index.
template <TaggedUnion U>
bool tag_index(const Value& value, std::size_t& index, std::string& fault) {
  const Object* object = value.if_object();
  const Value* tag = object ? object->find("type") : nullptr;
  if (!tag) return fail_value(fault, messages::missing_field("type"));
  const std::string* name = tag->if_string();
  if (!name) return fail_value(fault, messages::tag_not_a_string(*tag));
  constexpr std::size_t raw = raw_index<U>();
  index = raw;
  for (std::size_t i = 0; i < raw; ++i) {
    if (U::tags[i] == *name) {
      index = i;
      break;
    }
  }
  return true;
}

template <TaggedUnion U, std::size_t... I>
bool read_body_at(std::size_t index, Object& body, U& out, std::string& fault, std::index_sequence<I...>) {
  bool ok = false;
  const auto take_at = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    ok = take_record_members(body, body_of(out.template emplace<K>()), fault);
    return true;
  };
  static_cast<void>(((index == I && take_at(std::integral_constant<std::size_t, I>())) || ...));
  return ok;
}

// Reads the variant `index` from `value`, which is taken apart.
template <TaggedUnion U>
bool read_variant(std::size_t index, Value&& value, U& out, std::string& fault) {
  constexpr std::size_t raw = raw_index<U>();
  if (index == raw) {
    out.template emplace<raw>(std::move(value));
    return true;
  }
  Object& body = value.as_object();
  remove_type_key(body);
  return read_body_at(index, body, out, fault, std::make_index_sequence<raw>());
}

template <TaggedUnion U>
bool read_tagged_value(const Value& v, U& out, std::string& fault) {
  std::size_t index = 0;
  return tag_index<U>(v, index, fault) && read_variant(index, Value(v), out, fault);
}

template <TaggedUnion U>
bool take_tagged_value(Value& v, U& out, std::string& fault) {
  std::size_t index = 0;
  return tag_index<U>(v, index, fault) && read_variant(index, std::move(v), out, fault);
}

template <TaggedUnion U>
bool read_tagged(TextReader& r, U& out) {
  Value v;
  if (!r.parse_value(v)) return false;
  std::size_t index = 0;
  std::string fault;
  if (tag_index<U>(v, index, fault) && read_variant(index, std::move(v), out, fault)) return true;
  return r.fail_unplaced(std::move(fault));
}

// Calls `f(tag, body)` for a variant of the table, `raw(value)` for `Raw`;
// both get what `value` holds as const when it is const.
template <AnyTaggedUnion V, class F, class G, std::size_t... I>
decltype(auto) visit_tagged(V& value, F&& f, G&& raw, std::index_sequence<I...>) {
  using U = std::remove_const_t<V>;
  using Result = decltype(raw(std::get<raw_index<U>()>(value.as_variant())));
  const auto body_at = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) -> decltype(auto) {
    return f(U::tags[K], body_of(std::get<K>(value.as_variant())));
  };
  if constexpr (std::is_void_v<Result>) {
    if (!((value.index() == I ? (body_at(std::integral_constant<std::size_t, I>()), true) : false) || ...)) {
      raw(std::get<raw_index<U>()>(value.as_variant()));
    }
  } else {
    Result result{};
    if (!((value.index() == I ? (result = body_at(std::integral_constant<std::size_t, I>()), true) : false) ||
          ...)) {
      result = raw(std::get<raw_index<U>()>(value.as_variant()));
    }
    return result;
  }
}

template <TaggedUnion U>
void write_tagged(const U& value, std::string& out) {
  visit_tagged(
      value,
      [&](std::string_view tag, const auto& body) {
        out += '{';
        bool first = true;
        write_name("type", out, first);
        write_string(tag, out);
        write_members(body, out, first);
        out += '}';
      },
      [&](const Value& held) { json::write(held, out); }, std::make_index_sequence<raw_index<U>()>());
}

template <AnyTaggedUnion U>
Value tagged_to_value(U&& value) {
  using Union = std::remove_cvref_t<U>;
  return visit_tagged(
      value,
      [](std::string_view tag, auto& body) {
        Object out;
        // Many unknown members come with their own index, which put_members
        // takes along; a reserve would only build one in vain.
        const Object& unknown = body.unknown_fields;
        constexpr std::size_t fields = field_count<std::remove_cvref_t<decltype(body)>>;
        out.reserve(1 + fields + (unknown.name_index() ? 0 : unknown.size()));
        out.push_back_new("type", Value(tag));
        put_members(pass_on<U>(body), out);
        return Value(std::move(out));
      },
      [](auto& held) { return Value(pass_on<U>(held)); }, std::make_index_sequence<raw_index<Union>()>());
}

}  // namespace detail

// The dispatch over a value that may be taken apart (no copy is made).
template <TaggedUnion U>
[[nodiscard]] std::expected<U, Error> dispatch(Value value) {
  U out;
  std::string fault;
  std::size_t index = 0;
  if (detail::tag_index<U>(value, index, fault) &&
      detail::read_variant(index, std::move(value), out, fault)) {
    return out;
  }
  return std::unexpected(Error{.message = std::move(fault), .position = std::nullopt});
}

}  // namespace corvane::json
