#include "json/name_index.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

namespace corvane::json::detail {
namespace {

// SipHash-1-3: fast on short names and keyed, so collisions cannot be
// computed ahead without the process's key.
std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

struct SipKey {
  std::uint64_t k0, k1;
};

const SipKey& process_key() {
  static const SipKey key = [] {
    std::random_device device;
    const auto word = [&] { return (static_cast<std::uint64_t>(device()) << 32) | device(); };
    return SipKey{word(), word()};
  }();
  return key;
}

std::uint64_t siphash13(const SipKey& key, std::string_view bytes) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i) last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint32_t NameIndex::hash(std::string_view name) noexcept {
  return static_cast<std::uint32_t>(siphash13(process_key(), name));
}

void NameIndex::place(Slot slot) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot.hash & mask;
  while (slots_[i].position_plus_one != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

// Moves every slot into a table of `slot_count` slots (a power of two). The
// new table is allocated before the old one is let go, so a failed allocation
// leaves the index as it was.
void NameIndex::resize(std::size_t slot_count) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slot_count));
  for (const Slot& s : old) {
    if (s.position_plus_one != 0) place(s);
  }
}

void NameIndex::reserve(std::size_t count) {
  if (fits(count, slots_.size())) return;
  std::size_t slot_count = kMinSlots;
  while (!fits(count, slot_count)) slot_count *= 2;
  resize(slot_count);
}

std::size_t NameIndex::slot_of(std::string_view name, std::size_t position) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash(name) & mask;
  while (slots_[i].position_plus_one != position + 1) i = (i + 1) & mask;
  return i;
}

void NameIndex::clear_slot(std::size_t hole) noexcept {
  // Backward-shift deletion: each later slot of the probe run moves into the
  // hole when the hole lies between its home slot and where it stands, so no
  // run is ever broken and no tombstones build up.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask;; j = (j + 1) & mask) {
    const Slot s = slots_[j];
    if (s.position_plus_one == 0) break;
    const std::size_t home = s.hash & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = s;
      hole = j;
    }
  }
  slots_[hole] = Slot{};
  --count_;
}

void NameIndex::remove(std::string_view name, std::size_t position, std::string_view moved,
                       std::size_t moved_from) {
  clear_slot(slot_of(name, position));
  if (moved_from != position) {
    slots_[slot_of(moved, moved_from)].position_plus_one = static_cast<std::uint32_t>(position + 1);
  }
}

void NameIndex::close_up(std::span<const std::size_t> erased) noexcept {
  for (Slot& s : slots_) {
    if (s.position_plus_one == 0) continue;
    const std::size_t position = s.position_plus_one - 1;
    const auto before = std::lower_bound(erased.begin(), erased.end(), position) - erased.begin();
    s.position_plus_one -= static_cast<std::uint32_t>(before);
  }
}

}  // namespace corvane::json::detail
