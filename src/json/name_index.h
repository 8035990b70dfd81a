// A hash index from member names to their positions in an ordered sequence
// that the owner keeps (an Object's members, a Map's entries).
//
// The index holds positions only; the names stay in the owner's sequence and
// are reached through `name_at(position)`. Names are hashed with a keyed hash
// whose key is drawn once per process, so that text from outside cannot be
// built to make every name land in one chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace corvane::json::detail {

class NameIndex {
 public:
  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
  // Positions are kept in 32 bits; an owner past this size goes without an index.
  static constexpr std::size_t kMaxPositions = std::numeric_limits<std::uint32_t>::max() - 1;

  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  void clear() noexcept {
    slots_.clear();
    count_ = 0;
  }

  // Indexes the distinct names at positions 0 .. count - 1.
  template <class NameAt>
  void rebuild(std::size_t count, NameAt&& name_at) {
    clear();
    for (std::size_t i = 0; i < count; ++i) add(name_at(i), i);
  }

  // The position of `name`, or kAbsent.
  template <class NameAt>
  [[nodiscard]] std::size_t find(std::string_view name, NameAt&& name_at) const {
    if (slots_.empty()) return kAbsent;
    const std::uint32_t h = hash(name);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot s = slots_[i];
      if (s.position_plus_one == 0) return kAbsent;
      if (s.hash == h && name_at(s.position_plus_one - 1) == name) return s.position_plus_one - 1;
    }
  }

  // Records a name that is not indexed yet at `position`.
  void add(std::string_view name, std::size_t position);

  // Forgets `name` at `position`; the name `moved` that stood at `moved_from`
  // now stands at `position` (swap-removal). When `moved_from == position`
  // nothing moved.
  void remove(std::string_view name, std::size_t position, std::string_view moved, std::size_t moved_from);

 private:
  struct Slot {
    std::uint32_t position_plus_one = 0;  // 0: empty
    std::uint32_t hash = 0;
  };

  [[nodiscard]] static std::uint32_t hash(std::string_view name) noexcept;
  [[nodiscard]] std::size_t slot_of(std::string_view name, std::size_t position) const noexcept;
  void place(Slot slot) noexcept;
  void grow();

  std::vector<Slot> slots_;  // open addressing, linear probing, at most half full
  std::size_t count_ = 0;
};

}  // namespace corvane::json::detail
