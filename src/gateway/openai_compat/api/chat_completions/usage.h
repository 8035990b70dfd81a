// Token counts of a reply or of a stream's usage chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace corvane::openai {

// Breakdown of the completion token count. Each count is declared through json::optional, so it
// stays unset unless it is filled. All counts are 32-bit.
struct CompletionTokensDetails {
  std::optional<std::uint32_t> accepted_prediction_tokens;
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> reasoning_tokens;
  std::optional<std::uint32_t> rejected_prediction_tokens;
  // Member of the defaulted equality like every other field, so two records that differ only here
  // compare unequal.
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "CompletionTokensDetails";
  // Pairs each wire name with the member it fills, in listing order. Code that walks a record's
  // fields, such as settle_named_members, goes through this tuple. unknown_fields is not listed
  // here.
  static constexpr auto record_fields() {
    using R = CompletionTokensDetails;
    return std::tuple{
        json::optional("accepted_prediction_tokens", &R::accepted_prediction_tokens),
        json::optional("audio_tokens", &R::audio_tokens),
        json::optional("reasoning_tokens", &R::reasoning_tokens),
        json::optional("rejected_prediction_tokens", &R::rejected_prediction_tokens),
    };
  }
  friend bool operator==(const CompletionTokensDetails&, const CompletionTokensDetails&) = default;

  [[nodiscard]] static json::Value to_value(const CompletionTokensDetails& details);
};

// Breakdown of the prompt token count, built the same way as CompletionTokensDetails: three
// optional 32-bit counts plus the members no field names.
struct PromptTokensDetails {
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> cache_write_tokens;
  std::optional<std::uint32_t> cached_tokens;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "PromptTokensDetails";
  static constexpr auto record_fields() {
    using R = PromptTokensDetails;
    return std::tuple{
        json::optional("audio_tokens", &R::audio_tokens),
        json::optional("cache_write_tokens", &R::cache_write_tokens),
        json::optional("cached_tokens", &R::cached_tokens),
    };
  }
  friend bool operator==(const PromptTokensDetails&, const PromptTokensDetails&) = default;

  [[nodiscard]] static json::Value to_value(const PromptTokensDetails& details);
};

// The three totals are declared required and start at zero. The two breakdowns are optional
// records, so either may be missing while the totals are set.
struct CompletionUsage {
  std::uint32_t completion_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<CompletionTokensDetails> completion_tokens_details;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "CompletionUsage";
  static constexpr auto record_fields() {
    using R = CompletionUsage;
    return std::tuple{
        json::required("completion_tokens", &R::completion_tokens),
        json::required("prompt_tokens", &R::prompt_tokens),
        json::required("total_tokens", &R::total_tokens),
        json::optional("completion_tokens_details", &R::completion_tokens_details),
        json::optional("prompt_tokens_details", &R::prompt_tokens_details),
    };
  }
  friend bool operator==(const CompletionUsage&, const CompletionUsage&) = default;

  // A `usage` value that is not absent: null, or the object. The caller has
  // written the member name.
  static void write_json(const json::Tri<CompletionUsage>& usage, std::string& out);
  // Builds a value tree instead of text: JSON null for a null member, else the record's value
  // through tri_to_value. The caller must not pass an absent member.
  [[nodiscard]] static json::Value to_value(const json::Tri<CompletionUsage>& usage);
};

}  // namespace corvane::openai
