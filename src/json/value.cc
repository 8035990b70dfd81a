#include "json/value.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace corvane::json {

namespace {

std::unique_ptr<detail::NameIndex> copy_index(const std::unique_ptr<detail::NameIndex>& index) {
  return index ? std::make_unique<detail::NameIndex>(*index) : nullptr;
}

// How an object's index reads the name at a position of its members.
auto names_in(const std::vector<Member>& members) {
  return [&members](std::size_t i) -> std::string_view { return members[i].name; };
}

}  // namespace

Object::Object() noexcept = default;
Object::Object(std::vector<Member> unique_members) noexcept : members_(std::move(unique_members)) {
  if (members_.size() > kLinearUpTo && members_.size() <= detail::NameIndex::kMaxPositions) {
    try {
      start_index(members_.size());
    } catch (...) {
      index_.reset();  // searched member by member, as a small object is
    }
  }
}
Object::Object(std::vector<Member> unique_members, detail::NameIndex index)
    : members_(std::move(unique_members)), index_(std::make_unique<detail::NameIndex>(std::move(index))) {}
Object::Object(const Object& other) : members_(other.members_), index_(copy_index(other.index_)) {}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    index_ = copy_index(other.index_);
  }
  return *this;
}
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

std::size_t Object::position_of(std::string_view name) const noexcept {
  if (index_) {
    return index_->find(name, names_in(members_));
  }
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].name == name) return i;
  }
  return detail::NameIndex::kAbsent;
}

const Value* Object::find(std::string_view name) const noexcept {
  const std::size_t i = position_of(name);
  return i == detail::NameIndex::kAbsent ? nullptr : &members_[i].value;
}

Value* Object::find(std::string_view name) noexcept {
  return const_cast<Value*>(std::as_const(*this).find(name));
}

void Object::reserve(std::size_t n) {
  members_.reserve(n);
  if (n <= kLinearUpTo || n > detail::NameIndex::kMaxPositions) return;
  if (index_) {
    index_->reserve(n);
  } else {
    start_index(n);
  }
}

std::size_t Object::reserved_bytes_per_member() noexcept {
  return sizeof(Member) + detail::NameIndex::kMostBytesPerName;
}

Value& Object::insert(std::string name, Value value) {
  if (!index_ || members_.size() >= detail::NameIndex::kMaxPositions) {
    if (Value* present = find(name)) {
      *present = std::move(value);
      return *present;
    }
    return push_back_new(std::move(name), std::move(value));
  }
  // Room first, so that once the index holds the name the append cannot fail.
  if (members_.size() == members_.capacity()) members_.reserve(std::max(members_.size() * 2, kLinearUpTo));
  const std::size_t present = index_->find_or_add(name, members_.size(), names_in(members_));
  if (present != detail::NameIndex::kAbsent) return members_[present].value = std::move(value);
  return members_.emplace_back(Member{std::move(name), std::move(value)}).value;
}

Value& Object::push_back_new(std::string name, Value value) {
  Member& added = members_.emplace_back(Member{std::move(name), std::move(value)});
  index_last();
  return added.value;
}

void Object::append(Object&& tail) {
  if (tail.empty()) return;
  if (members_.empty()) {
    *this = std::move(tail);
    return;
  }
  const std::size_t head = members_.size();
  const std::size_t total = head + tail.members_.size();
  // A short head before a long tail that has no name of the head's: the
  // tail's index serves the whole once its positions are moved past the
  // head, and only the head's names are hashed.
  const bool reuse_tail_index =
      tail.index_ && head < tail.members_.size() && total <= detail::NameIndex::kMaxPositions &&
      std::none_of(members_.begin(), members_.end(), [&](const Member& m) { return tail.contains(m.name); });
  if (!reuse_tail_index) {
    reserve(total);
    for (Member& m : tail) insert(std::move(m.name), std::move(m.value));
    tail.clear();
    return;
  }
  std::vector<Member> joined;
  joined.reserve(total);
  tail.index_->reserve(total);
  std::unique_ptr<detail::NameIndex> index = std::move(tail.index_);
  index->shift(head);
  for (std::size_t i = 0; i < head; ++i) index->add(members_[i].name, i);
  std::move(members_.begin(), members_.end(), std::back_inserter(joined));
  std::move(tail.members_.begin(), tail.members_.end(), std::back_inserter(joined));
  members_ = std::move(joined);
  index_ = std::move(index);
  tail.clear();
}

// Keeps the index up with a member just appended, creating it when the
// object outgrows linear search.
void Object::index_last() {
  const std::size_t n = members_.size();
  if (n > detail::NameIndex::kMaxPositions) {
    index_.reset();
    return;
  }
  if (index_) {
    index_->add(members_.back().name, n - 1);
  } else if (n > kLinearUpTo) {
    start_index(members_.capacity());
  }
}

// Indexes the members there are, with room for `room` names.
void Object::start_index(std::size_t room) {
  auto index = std::make_unique<detail::NameIndex>();
  index->reserve(room);
  index->rebuild(members_.size(), names_in(members_));
  index_ = std::move(index);
}

std::optional<Value> Object::remove(std::string_view name) {
  const std::size_t i = position_of(name);
  if (i == detail::NameIndex::kAbsent) return std::nullopt;
  const std::size_t last = members_.size() - 1;
  if (index_) index_->remove(members_[i].name, i, members_[last].name, last);
  std::optional<Value> taken(std::move(members_[i].value));
  if (i != last) members_[i] = std::move(members_[last]);
  members_.pop_back();
  return taken;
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
