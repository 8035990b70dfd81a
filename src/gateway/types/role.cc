/*
 * Converts between Role values and their canonical words, and reads OpenAI role words.
 */
#include "gateway/types/role.h"

#include <array>

namespace corvane::gateway {
namespace {

constexpr std::array<std::string_view, 4> WORDS = {"system", "user", "assistant", "tool"};

}  // namespace

// WORDS must keep the order of the Role enumerators.
std::string_view role_word(Role role) noexcept { return WORDS[static_cast<std::size_t>(role)]; }

OpenAiRole role_from_openai(std::string_view word) {
  for (std::size_t i = 0; i < WORDS.size(); ++i) {
    if (word == WORDS[i]) return {.role = static_cast<Role>(i), .word = std::nullopt};
  }
  // For example, "Assistant" with a capital letter misses the table and becomes a User turn that
  // keeps "Assistant".
  return {.role = word == "developer" ? Role::System : Role::User, .word = std::string(word)};
}

}  // namespace corvane::gateway
