#include "gateway/openai_compat/api/chat_completions/logprobs.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/tri_value.h"
#include "gateway/pass_through.h"

namespace corvane::openai {

std::expected<std::optional<ChatCompletionTokenLogprob::List>, json::Error>
ChatCompletionTokenLogprob::list_from_value(const json::Value& value) {
  if (value.is_null()) return std::optional<List>();
  auto list = json::from_value<List>(value);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::optional<List>(std::move(*list));
}

void ChatCompletionTokenLogprob::list_to_value(json::Object& object, std::string name,
                                               const json::Tri<List>& list) {
  if (list.is_absent()) return;
  object.insert(std::move(name), tri_to_value(list));
}

json::Value ChoiceLogprobs::to_value(const json::Tri<ChoiceLogprobs>& logprobs) {
  return tri_to_value(logprobs);
}

namespace {

using List = ChatCompletionTokenLogprob::List;

// The value of a list member, left as null where it stood so that the rest of
// the object reads without it, in its order.
std::optional<json::Value> take_list(json::Object& object, std::string_view name) {
  json::Value* value = object.find(name);
  if (!value) return std::nullopt;
  return std::exchange(*value, json::Value());
}

// Reads a list member's value, each token's value freed once read. The list
// grows as the values shrink: reserving it first would hold both whole.
bool read_list(std::optional<json::Value>& taken, json::Tri<List>& out) {
  if (!taken || taken->is_null()) return true;  // out is already absent or null
  json::Array* items = taken->if_array();
  if (!items) return false;
  List list;
  for (json::Value& item : *items) {
    auto token = json::from_value<ChatCompletionTokenLogprob>(item);
    if (!token) return false;
    list.push_back(std::move(*token));
    item = json::Value();
  }
  taken.reset();
  out = std::move(list);
  return true;
}

// The room the writer makes ahead of what it writes: a string's block of
// 4096 bytes, each escaped to at most six. A text shorter than that is given
// at most its own length again, so that many small ones (one per choice) do
// not each take the whole of it; a string that needs more grows it, as any
// small text grows.
constexpr std::size_t kWritingRoom = 6 * 4096 + 64;

// The length of `record`'s text with `lists` (members of it) held aside: the
// record is written with the lists empty, and each item on its own, so that
// no piece larger than an item is ever written. `item_length` gives an
// item's.
template <class Record, class Item, class ItemLength>
std::size_t length_with(Record& record, std::span<std::vector<Item>* const> lists, std::string& scratch,
                        const ItemLength& item_length) {
  std::vector<std::vector<Item>> aside;
  aside.reserve(lists.size());
  for (std::vector<Item>* list : lists) {
    aside.push_back(std::move(*list));
    list->clear();
  }
  scratch.clear();
  json::write_json(record, scratch);
  std::size_t length = scratch.size();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    *lists[i] = std::move(aside[i]);
    for (Item& item : *lists[i]) length += item_length(item) + 1;  // and the comma before the next
    if (!lists[i]->empty()) length -= 1;
  }
  return length;
}

std::size_t token_length(ChatCompletionTokenLogprob& token, std::string& scratch) {
  std::vector<TopLogprob>* const lists[] = {&token.top_logprobs};
  return length_with<ChatCompletionTokenLogprob, TopLogprob>(token, lists, scratch, [&](const TopLogprob& top) {
    scratch.clear();
    json::write_json(top, scratch);
    return scratch.size();
  });
}

// The exact length of the record's text, found piece by piece: its lists
// that hold tokens are written as `[]`, then each token is measured.
std::size_t written_length(ChoiceLogprobs& record) {
  std::vector<List*> lists;
  for (json::Tri<List>* list : {&record.content, &record.refusal}) {
    if (list->has_value()) lists.push_back(&list->value());
  }
  std::string scratch;
  return length_with<ChoiceLogprobs, ChatCompletionTokenLogprob>(
      record, lists, scratch, [&](ChatCompletionTokenLogprob& token) { return token_length(token, scratch); });
}

}  // namespace

// Held as the text it is written as, not as a tree: a token's record and its
// tree cost many times its text, and a long completion's log probabilities
// are most of its reply. The text reads back into the same records, and is
// written as the tree would be. Its room is taken once, at its length: grown
// by doubling, it would hold up to three times itself, beside the records,
// while it grows.
json::Value ChoiceLogprobs::to_value(json::Tri<ChoiceLogprobs>&& logprobs) {
  if (!logprobs.has_value()) return json::Value();
  std::string text;
  const std::size_t length = written_length(logprobs.value());
  text.reserve(length + std::min(length, kWritingRoom));
  json::write_json(logprobs.value(), text);
  logprobs = {};
  return json::Value(json::KeptText{std::move(text)});
}

json::Tri<ChoiceLogprobs> ChoiceLogprobs::from_taken(std::optional<json::Value> taken) {
  if (!taken) return {};
  if (taken->is_null()) return json::Tri<ChoiceLogprobs>::null();
  // The text to_value wrote is read into records directly.
  if (taken->if_kept_text()) {
    std::optional<ChoiceLogprobs> read = gateway::read_written<ChoiceLogprobs>(std::move(*taken));
    if (!read) return {};
    return std::move(*read);
  }
  json::Object* object = taken->if_object();
  if (!object) return {};
  std::optional<json::Value> content = take_list(*object, "content");
  std::optional<json::Value> refusal = take_list(*object, "refusal");
  auto read = json::from_value<ChoiceLogprobs>(*taken);
  taken.reset();
  if (!read || !read_list(content, read->content) || !read_list(refusal, read->refusal)) return {};
  return std::move(*read);
}

json::Tri<ChoiceLogprobs> take_logprobs_field(json::Object& object) {
  std::optional<json::Value> taken = object.remove("logprobs");
  if (!taken) return {};
  if (taken->is_null()) return json::Tri<ChoiceLogprobs>::null();
  if (!taken->is_object()) return {};
  auto logprobs = json::from_value<ChoiceLogprobs>(*taken);
  if (!logprobs) return {};
  return std::move(*logprobs);
}

}  // namespace corvane::openai
