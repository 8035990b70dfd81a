#include "registry/intern.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "runtime/runtime.h"

namespace corvane::registry {

std::string_view intern(std::string_view text) {
  std::lock_guard guard(runtime::process_lock(runtime::ProcessLock::kInterner));
  // Never destroyed: interned names stay valid through static destruction.
  // Made under the lock, so that no fork finds it half made.
  static constinit std::unordered_set<std::string_view>* texts = nullptr;
  if (!texts) texts = new std::unordered_set<std::string_view>;
  if (auto found = texts->find(text); found != texts->end()) return *found;
  char* copy = new char[text.size() + 1];
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return *texts->emplace(copy, text.size()).first;
}

}  // namespace corvane::registry
