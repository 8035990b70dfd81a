/*
 * Thin entry points over the generic json reader and writer, which are driven by ContentBlock's
 * tag table and each block's record_fields. The rvalue overload of content_block_to_value moves
 * the block into the writer rather than copying what it holds.
 */
#include "gateway/anthropic/api/messages/content_block.h"

#include <utility>

namespace corvane::anthropic {

std::expected<ContentBlock, json::Error> content_block_from_value(const json::Value& value) {
  return json::from_value<ContentBlock>(value);
}

std::expected<std::vector<ContentBlock>, json::Error> content_blocks_from_value(const json::Value& value) {
  return json::from_value<std::vector<ContentBlock>>(value);
}

void serialize_content_blocks(const std::vector<ContentBlock>& blocks, std::string& out) {
  json::write_json(blocks, out);
}

void serialize_content_block(const ContentBlock& block, std::string& out) { json::write_json(block, out); }

json::Value content_block_to_value(const ContentBlock& block) { return json::to_value(block); }
json::Value content_block_to_value(ContentBlock&& block) { return json::to_value(std::move(block)); }

}  // namespace corvane::anthropic
