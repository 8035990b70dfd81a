// A hash index from member names to their positions in an ordered sequence
// that the owner keeps (an Object's members, a Map's entries).
//
// The index holds positions only; the names stay in the owner's sequence and
// are reached through `name_at(position)`. Names are hashed with a keyed hash
// whose key is drawn once per process, so that text from outside cannot be
// built to make every name land in one chain.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::json::detail {

class NameIndex {
 public:
  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
  // Positions are kept in 32 bits; an owner past this size goes without an index.
  static constexpr std::size_t kMaxPositions = std::numeric_limits<std::uint32_t>::max() - 1;
  // The most an index takes per name: its slots are a power of two at most
  // three quarters full.
  static constexpr std::size_t kMostBytesPerName = std::size_t{2} * 8;

  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  void clear() noexcept {
    slots_.clear();
    count_ = 0;
  }

  // Makes room for `count` names, so that adding up to that many never
  // grows the table again.
  void reserve(std::size_t count);

  // Indexes the distinct names at positions 0 .. count - 1, keeping the room
  // there is.
  template <class NameAt>
  void rebuild(std::size_t count, NameAt&& name_at) {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    count_ = 0;
    reserve(count);
    for (std::size_t i = 0; i < count; ++i) add(name_at(i), i);
  }

  // The position of `name`, or kAbsent.
  template <class NameAt>
  [[nodiscard]] std::size_t find(std::string_view name, NameAt&& name_at) const {
    if (slots_.empty()) return kAbsent;
    return position_in(slots_[probe(hash(name), name, name_at)]);
  }

  // Records a name that is not indexed yet at `position`.
  void add(std::string_view name, std::size_t position) {
    make_room_for_one();
    place(Slot{static_cast<std::uint32_t>(position + 1), hash(name)});
    ++count_;
  }

  // The position of `name` when it is indexed; else records it at `position`
  // and gives kAbsent. The name is hashed once for both.
  template <class NameAt>
  std::size_t find_or_add(std::string_view name, std::size_t position, NameAt&& name_at) {
    make_room_for_one();
    const std::uint32_t h = hash(name);
    Slot& slot = slots_[probe(h, name, name_at)];
    if (slot.position_plus_one != 0) return position_in(slot);
    slot = Slot{static_cast<std::uint32_t>(position + 1), h};
    ++count_;
    return kAbsent;
  }

  // Moves every position `by` places on, for names that now stand after `by`
  // others. Positions must stay within kMaxPositions.
  void shift(std::size_t by) noexcept {
    for (Slot& s : slots_) {
      if (s.position_plus_one != 0) s.position_plus_one += static_cast<std::uint32_t>(by);
    }
  }

  // Forgets `name` at `position`; the name `moved` that stood at `moved_from`
  // now stands at `position` (swap-removal). When `moved_from == position`
  // nothing moved.
  void remove(std::string_view name, std::size_t position, std::string_view moved, std::size_t moved_from);

  // Forgets the names at `positions` (ascending, read through `name_at`
  // before they go), and moves every other position back past the ones
  // forgotten before it, as when those entries are taken out of the sequence
  // in place. The other names are not hashed again.
  template <class NameAt>
  void erase(std::span<const std::size_t> positions, NameAt&& name_at) {
    if (positions.empty()) return;
    for (const std::size_t p : positions) clear_slot(slot_of(name_at(p), p));
    close_up(positions);
  }

 private:
  struct Slot {
    std::uint32_t position_plus_one = 0;  // 0: empty
    std::uint32_t hash = 0;
  };
  static_assert(kMostBytesPerName == 2 * sizeof(Slot));

  [[nodiscard]] static std::uint32_t hash(std::string_view name) noexcept;
  [[nodiscard]] static std::size_t position_in(Slot slot) noexcept {
    return slot.position_plus_one == 0 ? kAbsent : slot.position_plus_one - 1;
  }
  // The slot holding `name`, whose hash is `h`, or the empty slot that ends
  // its probe run. The table is not empty.
  template <class NameAt>
  [[nodiscard]] std::size_t probe(std::uint32_t h, std::string_view name, NameAt& name_at) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot s = slots_[i];
      if (s.position_plus_one == 0 || (s.hash == h && name_at(s.position_plus_one - 1) == name)) return i;
    }
  }
  [[nodiscard]] std::size_t slot_of(std::string_view name, std::size_t position) const noexcept;
  // Empties a full slot without breaking any probe run.
  void clear_slot(std::size_t hole) noexcept;
  void close_up(std::span<const std::size_t> erased) noexcept;
  void place(Slot slot) noexcept;
  // At most three slots in four are full: probe runs stay short, and a table
  // sized for a known count is not left three quarters empty.
  [[nodiscard]] static bool fits(std::size_t count, std::size_t slot_count) noexcept {
    return count * 4 <= slot_count * 3;
  }
  void make_room_for_one() {
    if (!fits(count_ + 1, slots_.size())) resize(slots_.empty() ? kMinSlots : slots_.size() * 2);
  }
  void resize(std::size_t slot_count);

  static constexpr std::size_t kMinSlots = 32;

  std::vector<Slot> slots_;  // open addressing, linear probing
  std::size_t count_ = 0;
};

}  // namespace corvane::json::detail
