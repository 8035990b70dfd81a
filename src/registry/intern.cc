#include "registry/intern.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

namespace corvane::registry {

std::string_view intern(std::string_view text) {
  // Never destroyed: interned names stay valid through static destruction.
  static auto* const lock = new std::mutex;
  static auto* const texts = new std::unordered_set<std::string_view>;

  std::lock_guard guard(*lock);
  if (auto found = texts->find(text); found != texts->end()) return *found;
  char* copy = new char[text.size() + 1];
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return *texts->emplace(copy, text.size()).first;
}

}  // namespace corvane::registry
