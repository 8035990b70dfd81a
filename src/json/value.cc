#include "json/value.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "json/hold_budget.h"
#include "json/text_reader.h"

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

// A short head before a long tail that has no name of the head's: the
// tail's index serves the whole once its positions are moved past the head,
// and only the head's names are hashed.
bool Object::takes_index_of(const Object& tail) const noexcept {
  return tail.index_ && members_.size() < tail.size() &&
         members_.size() + tail.size() <= detail::NameIndex::kMaxPositions &&
         std::none_of(members_.begin(), members_.end(),
                      [&](const Member& m) { return tail.contains(m.name); });
}

// Makes the tail's index serve the whole: room for all, the tail's positions
// moved past the head, the head's names added. Nothing changes when making
// room fails.
void Object::index_head_into(detail::NameIndex& tail_index, std::size_t total) const {
  tail_index.reserve(total);
  tail_index.shift(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) tail_index.add(members_[i].name, i);
}

void Object::append(Object&& tail) {
  if (tail.empty()) return;
  if (members_.empty()) {
    *this = std::move(tail);
    return;
  }
  const std::size_t total = size() + tail.size();
  if (!takes_index_of(tail)) {
    reserve(total);
    for (Member& m : tail) insert(std::move(m.name), std::move(m.value));
    tail.clear();
    return;
  }
  // The members move into whichever sequence has room for all, the tail's
  // (the head moved in before it) when neither has: a long tail is moved
  // within its own storage rather than into new storage where it can be.
  const bool into_head = members_.capacity() >= total;
  if (!into_head) tail.members_.reserve(total);
  index_head_into(*tail.index_, total);
  if (into_head) {
    std::move(tail.members_.begin(), tail.members_.end(), std::back_inserter(members_));
  } else {
    tail.members_.insert(tail.members_.begin(), std::make_move_iterator(members_.begin()),
                         std::make_move_iterator(members_.end()));
    members_ = std::move(tail.members_);
  }
  index_ = std::move(tail.index_);
  tail.clear();
}

void Object::append(const Object& tail) {
  if (tail.empty()) return;
  if (members_.empty()) {
    *this = tail;
    return;
  }
  const std::size_t total = size() + tail.size();
  if (!takes_index_of(tail)) {
    reserve(total);
    for (const Member& m : tail) insert(m.name, m.value);
    return;
  }
  members_.reserve(total);
  auto index = std::make_unique<detail::NameIndex>(*tail.index_);
  index_head_into(*index, total);
  members_.insert(members_.end(), tail.members_.begin(), tail.members_.end());
  index_ = std::move(index);
}

void Object::erase_at(std::span<const std::size_t> positions) {
  if (positions.empty()) return;
  if (index_) index_->erase(positions, names_in(members_));
  std::size_t kept = positions.front();
  std::size_t next = 0;
  for (std::size_t i = positions.front(); i < members_.size(); ++i) {
    if (next < positions.size() && positions[next] == i) {
      ++next;
    } else {
      members_[kept++] = std::move(members_[i]);
    }
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(kept), members_.end());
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

void Value::read_kept() const {
  Value tree;
  // Under a budget, reading stops where the budget is passed, and the budget
  // tells its owner, who drops the read; the members read stay with the value.
  HoldBudget* const budget = HoldBudget::current();
  const std::size_t counted = budget ? budget->members_counted() : 0;
  {
    const std::string& text = std::get<KeptText>(data_).text;
    detail::TextReader r(text);
    r.keep_nested_text();
    // Checked when it was kept: reading it again cannot fail but for the budget.
    static_cast<void>(r.parse_value(tree));
  }
  if (budget) budget->settled(budget->members_counted() - counted);
  data_ = std::move(tree.data_);
}

std::optional<double> Value::number_as_double() const noexcept {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::Double: return as_double();
    default: return std::nullopt;
  }
}

}  // namespace corvane::json
