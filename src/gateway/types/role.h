// The role of a request turn, and the reading of OpenAI role words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gateway {

enum class Role : std::uint8_t { System, User, Assistant, Tool };

// "system", "user", "assistant" or "tool".
[[nodiscard]] std::string_view role_word(Role role) noexcept;

struct OpenAiRole {
  Role role = Role::User;
  std::optional<std::string> word;  // the word as given, when it is not the role's canonical word

  friend bool operator==(const OpenAiRole&, const OpenAiRole&) = default;
};

// Exact and case-sensitive: "developer" is a system turn that keeps its word;
// any word outside the table is a user turn that keeps its word.
[[nodiscard]] OpenAiRole role_from_openai(std::string_view word);

}  // namespace corvane::gateway
