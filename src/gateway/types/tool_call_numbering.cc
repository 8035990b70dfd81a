#include "gateway/types/tool_call_numbering.h"

#include <chrono>
#include <string>

#include "gateway/types/limits.h"

namespace corvane::gateway {

namespace {

constexpr std::size_t kFirstPlaces = 8;

// A seed fixed for the process, unknown to a provider, so that no choice of
// indexes makes them fall on one run of places.
std::uint64_t process_seed() noexcept {
  static const std::uint64_t seed = [] {
    static const int anchor = 0;
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&anchor)) << 17);
  }();
  return seed;
}

// The splitmix64 finaliser over the seeded key: every key bit reaches the
// low bits a table uses.
std::uint64_t spread(std::uint64_t key) noexcept {
  key ^= process_seed();
  key ^= key >> 30;
  key *= 0xbf58476d1ce4e5b9ULL;
  key ^= key >> 27;
  key *= 0x94d049bb133111ebULL;
  key ^= key >> 31;
  return key;
}

std::uint64_t pair_key(std::uint32_t choice, std::uint32_t producer) noexcept {
  return (static_cast<std::uint64_t>(choice) << 32) | producer;
}

// Whether a table of `places` takes one more key past the `held` it has
// without being more than three quarters full.
bool has_room(std::size_t places, std::size_t held) noexcept { return (held + 1) * 4 <= places * 3; }

}  // namespace

std::size_t ToolCallNumbering::pair_place(std::uint32_t choice, std::uint32_t producer) const noexcept {
  const std::size_t mask = pair_places_.size() - 1;
  for (std::size_t at = spread(pair_key(choice, producer)) & mask;; at = (at + 1) & mask) {
    const Place place = pair_places_[at];
    if (place == 0) return at;
    const Entry& entry = entries_[place - 1];
    if (entry.choice == choice && entry.producer == producer) return at;
  }
}

std::size_t ToolCallNumbering::choice_place(std::uint32_t choice) const noexcept {
  const std::size_t mask = choice_places_.size() - 1;
  // Choices hash apart from pairs of the same bits.
  for (std::size_t at = spread(~static_cast<std::uint64_t>(choice)) & mask;; at = (at + 1) & mask) {
    const Place place = choice_places_[at];
    if (place == 0 || entries_[place - 1].choice == choice) return at;
  }
}

void ToolCallNumbering::make_room_for_pair() {
  pair_places_.assign(pair_places_.empty() ? kFirstPlaces : pair_places_.size() * 2, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    pair_places_[pair_place(entries_[i].choice, entries_[i].producer)] = static_cast<Place>(i + 1);
  }
}

void ToolCallNumbering::make_room_for_choice() {
  choice_places_.assign(choice_places_.empty() ? kFirstPlaces : choice_places_.size() * 2, 0);
  // In order, so that each choice's place ends on its latest entry.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    choice_places_[choice_place(entries_[i].choice)] = static_cast<Place>(i + 1);
  }
}

std::optional<std::uint32_t> ToolCallNumbering::caller_index(std::uint32_t choice,
                                                             std::uint32_t producer_index) {
  std::size_t at = 0;
  if (!pair_places_.empty()) {
    at = pair_place(choice, producer_index);
    if (pair_places_[at] != 0) return entries_[pair_places_[at] - 1].caller;
  }
  if (entries_.size() >= kMaxStreamToolCalls) return std::nullopt;

  if (!has_room(pair_places_.size(), entries_.size())) {
    make_room_for_pair();
    at = pair_place(choice, producer_index);
  }
  if (!has_room(choice_places_.size(), choices_)) make_room_for_choice();
  Place& latest = choice_places_[choice_place(choice)];
  const std::uint32_t caller = latest == 0 ? 0 : entries_[latest - 1].caller + 1;
  // The entry first: the places then point at no entry that is missing.
  entries_.push_back(Entry{.choice = choice, .producer = producer_index, .caller = caller});
  const auto position = static_cast<Place>(entries_.size());
  if (latest == 0) ++choices_;
  latest = position;
  pair_places_[at] = position;
  return caller;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> ToolCallNumbering::pairs() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.emplace_back(entry.choice, entry.producer);
  return out;
}

Error too_many_tool_calls(std::string_view provider) {
  return Error::Decode{std::string(provider), "the stream's `tool_calls` hold more than their limit of " +
                                                  std::to_string(kMaxStreamToolCalls) + " distinct indexes"};
}

}  // namespace corvane::gateway
