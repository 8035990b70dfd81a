#include "gateway/pass_through.h"

#include <algorithm>

namespace corvane::gateway {

std::optional<std::uint64_t> take_count(json::Object& object, std::string_view name) {
  const std::optional<json::Value> taken = object.remove(name);
  if (!taken) return std::nullopt;
  return as_count(*taken);
}

KeptMembers::KeptMembers(const Extras& extras, std::string_view dialect, std::string_view provider) {
  std::size_t count = 0;
  lay_dialect_extras(extras, dialect, provider, [&count](std::string_view, const json::Value&) { ++count; });
  entries_.reserve(count + 1);  // room for one member of the rendering's own
  lay_dialect_extras(extras, dialect, provider, [this](std::string_view name, const json::Value& value) {
    const auto same = std::ranges::find(entries_, name, &Entry::name);
    if (same != entries_.end()) {
      same->value = &value;
    } else {
      entries_.push_back({name, &value});
    }
  });
}

const json::Value* KeptMembers::take(std::string_view name) {
  const auto found = std::ranges::find(entries_, name, &Entry::name);
  if (found == entries_.end()) return nullptr;
  const json::Value* value = found->value;
  *found = entries_.back();
  entries_.pop_back();
  return value;
}

bool KeptMembers::contains(std::string_view name) const {
  return std::ranges::find(entries_, name, &Entry::name) != entries_.end();
}

void KeptMembers::push_back(std::string name, json::Value value) {
  const json::Member& own = own_.emplace_front(json::Member{std::move(name), std::move(value)});
  entries_.push_back({own.name, &own.value});
}

std::optional<json::Value> KeptMembers::take_value(std::string_view name) {
  const json::Value* taken = take(name);
  if (!taken) return std::nullopt;
  return handed_out(*taken);
}

json::Object KeptMembers::rest() {
  json::Object out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back_new(std::string(e.name), handed_out(*e.value));
  return out;
}

std::optional<std::string> take_string(KeptMembers& kept, std::string_view name) {
  const json::Value* taken = kept.take(name);
  if (!taken || !taken->is_string()) return std::nullopt;
  return taken->as_string();
}

json::Tri<std::string> take_nullable_string(KeptMembers& kept, std::string_view name) {
  const json::Value* taken = kept.take(name);
  if (!taken) return {};
  if (taken->is_null()) return json::Tri<std::string>::null();
  if (!taken->is_string()) return {};
  return json::Tri<std::string>(taken->as_string());
}

std::optional<std::uint32_t> take_index(KeptMembers& kept, std::string_view name) {
  const json::Value* taken = kept.take(name);
  if (!taken) return std::nullopt;
  const std::optional<std::uint64_t> n = as_count(*taken);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

TakenNumber take_number(KeptMembers& kept, std::string_view name) { return taken_number(kept.take(name)); }

}  // namespace corvane::gateway
