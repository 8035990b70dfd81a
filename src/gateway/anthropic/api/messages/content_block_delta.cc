/*
 * Converts a stream delta to a JSON value through the generic writer. The rvalue overload moves
 * the delta's contents in.
 */
#include "gateway/anthropic/api/messages/content_block_delta.h"

#include <utility>

namespace corvane::anthropic {

json::Value content_block_delta_to_value(const ContentBlockDelta& delta) { return json::to_value(delta); }
json::Value content_block_delta_to_value(ContentBlockDelta&& delta) {
  return json::to_value(std::move(delta));
}

}  // namespace corvane::anthropic
