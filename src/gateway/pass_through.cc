/*
 * Implements the kept-member view that renderers take wire fields out of, and the lenient typed
 * takes over it. In one mode a KeptMembers holds name-and-pointer entries into the Extras, adding
 * an index_ once there are more than kLinearUpTo of them. In the other, when a single indexed
 * object supplies every member, it holds that object whole and removes from it. A renderer takes
 * each field it knows, may push_back members of its own, and ends with rest(). rest() copies what
 * is left, or moves it out when consuming.
 */
#include "gateway/pass_through.h"

#include <utility>

namespace corvane::gateway {

std::optional<std::uint64_t> take_count(json::Object& object, std::string_view name) {
  // The member is removed even when it is not a count, so a value of the wrong type is dropped
  // instead of left for the unknown members.
  const std::optional<json::Value> taken = object.remove(name);
  if (!taken) return std::nullopt;
  return as_count(*taken);
}

namespace {

// The one object members are laid from, if they are laid from one.
const json::Object* only_laid(const std::array<const json::Object*, 2>& laid) {
  // Yields an object only when exactly one slot is set: {a, nullptr} or {nullptr, a} gives a,
  // while {a, b} and {nullptr, nullptr} give nullptr.
  return laid[1] ? (laid[0] ? nullptr : laid[1]) : laid[0];
}

}  // namespace

KeptMembers KeptMembers::consuming(Extras& extras, std::string_view dialect, std::string_view provider) {
  const json::Object* only = only_laid(dialect_extras_objects(extras, dialect, provider));
  // Only an object that already has a name index is taken over whole. A small unindexed one goes
  // down the gathering path below.
  if (only && only->name_index()) {
    KeptMembers kept;
    // The Extras were given as mutable, and are the rendering's to take apart.
    auto& owned = const_cast<json::Object&>(*only);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    // Moving out leaves the Extras' object in a moved-from state, which is why this path needs
    // Extras that the rendering drops afterwards.
    kept.whole_ = std::move(owned);
    kept.owns_whole_ = true;
    kept.consuming_ = true;
    return kept;
  }
  KeptMembers kept(extras, dialect, provider);
  kept.consuming_ = true;
  return kept;
}

KeptMembers::KeptMembers(const Extras& extras, std::string_view dialect, std::string_view provider) {
  const std::array<const json::Object*, 2> laid = dialect_extras_objects(extras, dialect, provider);
  std::size_t count = 0;
  // Counts the members of both objects, duplicates included, so the reserve below is an upper
  // bound. Laying "a", "b", "a" reserves 4 and fills 2.
  for (const json::Object* members : laid) count += members ? members->size() : 0;
  // Many members laid from one object: a copy of it, index and all, is what
  // rest() would build anyway, and takes work on it as on an owned whole.
  const json::Object* only = only_laid(laid);
  if (only && only->name_index()) {
    whole_ = *only;
    owns_whole_ = true;
    return;
  }
  entries_.reserve(count + 1);  // room for one member of the rendering's own
  // Above kLinearUpTo members, lookups while laying go through index_ from the start, so gathering
  // n members does not scan the entries once per name.
  if (count > json::Object::kLinearUpTo) {
    index_.reserve(count + 1);
    indexed_ = true;
  }
  const auto name_at = [this](std::size_t i) { return entries_[i].name; };
  lay_dialect_extras(extras, dialect, provider, [&](std::string_view name, const json::Value& value) {
    // A name laid twice keeps its first place and takes the later value.
    const std::size_t same =
        indexed_ ? index_.find_or_add(name, entries_.size(), name_at) : position_of(name);
    // find_or_add either finds the name or records it at entries_.size(), and the push_back below
    // then fills that slot. The linear path only looks. Laying a=1, b=2, a=3 ends with entries
    // [a→3, b→2].
    if (same != json::detail::NameIndex::kAbsent) {
      entries_[same].value = &value;
    } else {
      entries_.push_back({name, &value});  // within the room reserved, and indexed already when indexed
    }
  });
}

std::size_t KeptMembers::position_of(std::string_view name) const noexcept {
  // The lambda lets the index compare the stored names without keeping copies of them.
  if (indexed_) return index_.find(name, [this](std::size_t i) { return entries_[i].name; });
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return i;
  }
  return json::detail::NameIndex::kAbsent;
}

void KeptMembers::push_entry(std::string_view name, const json::Value& value) {
  // The entry points at the value where it lives, in the Extras or in own_. It is never copied.
  entries_.push_back({name, &value});
  if (indexed_) {
    index_.add(name, entries_.size() - 1);
  } else if (entries_.size() > json::Object::kLinearUpTo) {
    index_.rebuild(entries_.size(), [this](std::size_t i) { return entries_[i].name; });
    indexed_ = true;
  }
}

const json::Value* KeptMembers::take(std::string_view name) {
  if (owns_whole_) {
    std::optional<json::Value> taken = whole_.remove(name);
    // The removed value is parked in taken_ so that the returned pointer outlives this call.
    // forward_list nodes never move as more are added.
    return taken ? &taken_.emplace_front(std::move(*taken)) : nullptr;
  }
  const std::size_t found = position_of(name);
  if (found == json::detail::NameIndex::kAbsent) return nullptr;
  // Swap-remove: taking a from [a, b, c] leaves [c, b]. The index is told that c moves from
  // position 2 to 0 before the entry is overwritten. When found equals last, the entry just
  // removes itself.
  const std::size_t last = entries_.size() - 1;
  if (indexed_) index_.remove(entries_[found].name, found, entries_[last].name, last);
  const json::Value* value = entries_[found].value;
  entries_[found] = entries_[last];
  entries_.pop_back();
  return value;
}

bool KeptMembers::contains(std::string_view name) const {
  if (owns_whole_) return whole_.contains(name);
  return position_of(name) != json::detail::NameIndex::kAbsent;
}

void KeptMembers::push_back(std::string name, json::Value value) {
  if (owns_whole_) {
    whole_.push_back_new(std::move(name), std::move(value));
    return;
  }
  // own_ keeps the name and value at a fixed address, so the string_view and pointer stored in the
  // entry stay valid.
  const json::Member& own = own_.emplace_front(json::Member{std::move(name), std::move(value)});
  push_entry(own.name, own.value);
}

std::optional<json::Value> KeptMembers::take_value(std::string_view name) {
  // An owned whole returns the removed value directly, without parking it in taken_.
  if (owns_whole_) return whole_.remove(name);
  const json::Value* taken = take(name);
  if (!taken) return std::nullopt;
  // Moves the pointed-at value out when consuming, else copies it.
  return handed_out(*taken);
}

json::Object KeptMembers::rest() {
  if (owns_whole_) return std::exchange(whole_, json::Object());
  std::vector<json::Member> members;
  members.reserve(entries_.size());
  // The names are copied into owned strings, because entries hold only views.
  for (const Entry& e : entries_) members.push_back({std::string(e.name), handed_out(*e.value)});
  if (!indexed_) return json::Object(std::move(members));
  // The index follows the entries' positions, which are the members'.
  if (!consuming_) return json::Object(std::move(members), index_);
  json::Object out(std::move(members), std::move(index_));
  entries_.clear();  // their values were handed out
  index_.clear();
  indexed_ = false;
  return out;
}

std::optional<std::string> take_string(KeptMembers& kept, std::string_view name) {
  const json::Value* taken = kept.take(name);
  // A non-string is still removed, so it is dropped instead of surviving into rest().
  if (!taken || !taken->is_string()) return std::nullopt;
  return taken->as_string();
}

json::Tri<std::string> take_nullable_string(KeptMembers& kept, std::string_view name) {
  const json::Value* taken = kept.take(name);
  if (!taken) return {};
  // JSON null is kept apart from absence. Any other non-string falls through to absent on the next
  // line.
  if (taken->is_null()) return json::Tri<std::string>::null();
  if (!taken->is_string()) return {};
  return json::Tri<std::string>(taken->as_string());
}

std::optional<std::uint32_t> take_index(KeptMembers& kept, std::string_view name) {
  const json::Value* taken = kept.take(name);
  if (!taken) return std::nullopt;
  const std::optional<std::uint64_t> n = as_count(*taken);
  if (!n) return std::nullopt;
  // Keeps only the low 32 bits of a larger count: 4294967297 becomes 1.
  return static_cast<std::uint32_t>(*n);
}

// The member is removed before taken_number sees it. A missing member reaches taken_number as a
// null pointer.
TakenNumber take_number(KeptMembers& kept, std::string_view name) { return taken_number(kept.take(name)); }

}  // namespace corvane::gateway
