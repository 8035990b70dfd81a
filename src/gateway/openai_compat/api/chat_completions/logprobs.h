// Token log-probabilities of one choice, in whole replies and in chunks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace corvane::openai {

struct TopLogprob {
  std::string token;
  std::optional<std::vector<std::uint8_t>> bytes;  // always written, null when missing
  double logprob = 0;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "TopLogprob";
  static constexpr auto record_fields() {
    return std::tuple{json::required("token", &TopLogprob::token),
                      json::optional_or_null("bytes", &TopLogprob::bytes),
                      json::required("logprob", &TopLogprob::logprob)};
  }
  friend bool operator==(const TopLogprob&, const TopLogprob&) = default;
};

struct ChatCompletionTokenLogprob {
  std::string token;
  std::optional<std::vector<std::uint8_t>> bytes;  // always written, null when missing
  double logprob = 0;
  std::vector<TopLogprob> top_logprobs;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionTokenLogprob";
  static constexpr auto record_fields() {
    using R = ChatCompletionTokenLogprob;
    return std::tuple{json::required("token", &R::token), json::optional_or_null("bytes", &R::bytes),
                      json::required("logprob", &R::logprob),
                      json::required("top_logprobs", &R::top_logprobs)};
  }
  friend bool operator==(const ChatCompletionTokenLogprob&, const ChatCompletionTokenLogprob&) = default;

  using List = std::vector<ChatCompletionTokenLogprob>;

  // A `content` or `refusal` value: JSON null gives null (nullopt), an array a
  // list; anything else fails.
  [[nodiscard]] static std::expected<std::optional<List>, json::Error> list_from_value(
      const json::Value& value);
  // Adds `name` to `object` for a list that is not absent: null or the array.
  static void list_to_value(json::Object& object, std::string name, const json::Tri<List>& list);
};

struct ChoiceLogprobs {
  json::Tri<ChatCompletionTokenLogprob::List> content;
  json::Tri<ChatCompletionTokenLogprob::List> refusal;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChoiceLogprobs";
  static constexpr auto record_fields() {
    return std::tuple{json::three_state("content", &ChoiceLogprobs::content),
                      json::three_state("refusal", &ChoiceLogprobs::refusal)};
  }
  friend bool operator==(const ChoiceLogprobs&, const ChoiceLogprobs&) = default;

  // A `logprobs` member that is not absent: null, or the object.
  [[nodiscard]] static json::Value to_value(const json::Tri<ChoiceLogprobs>& logprobs);
  // The same, consuming the record: the token records are given back as
  // their values are built, so that a long list is never held twice.
  [[nodiscard]] static json::Value to_value(json::Tri<ChoiceLogprobs>&& logprobs);
  // A `logprobs` member taken out of kept members, read as take_nullable_as
  // reads it (absent when it is missing or does not read), consuming the
  // value: each token's value is freed once its record is read.
  [[nodiscard]] static json::Tri<ChoiceLogprobs> from_taken(std::optional<json::Value> taken);
};

// Takes `logprobs` out of a pass-through object (swap-removal) and reads it
// leniently: no member, a value of the wrong shape or one that does not read
// give absent, JSON null gives null. Never fails.
[[nodiscard]] json::Tri<ChoiceLogprobs> take_logprobs_field(json::Object& object);

}  // namespace corvane::openai
