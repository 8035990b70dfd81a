#include "json/value.h"

#include <utility>

namespace corvane::json {

Object::Object() noexcept = default;
Object::Object(std::vector<Member> unique_members) noexcept : members_(std::move(unique_members)) {}
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

const Value* Object::find(std::string_view name) const noexcept {
  for (const Member& m : members_) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view name) noexcept {
  return const_cast<Value*>(std::as_const(*this).find(name));
}

Value& Object::insert(std::string name, Value value) {
  if (Value* present = find(name)) {
    *present = std::move(value);
    return *present;
  }
  return push_back_new(std::move(name), std::move(value));
}

Value& Object::push_back_new(std::string name, Value value) {
  return members_.emplace_back(Member{std::move(name), std::move(value)}).value;
}

std::optional<Value> Object::remove(std::string_view name) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->name != name) continue;
    std::optional<Value> taken(std::move(it->value));
    if (it != members_.end() - 1) *it = std::move(members_.back());
    members_.pop_back();
    return taken;
  }
  return std::nullopt;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

std::optional<double> Value::number_as_double() const noexcept {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::Double: return as_double();
    default: return std::nullopt;
  }
}

}  // namespace corvane::json
