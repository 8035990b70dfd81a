#include "gateway/anthropic/api/messages/content_block_delta.h"

namespace corvane::anthropic {

json::Value content_block_delta_to_value(const ContentBlockDelta& delta) { return json::to_value(delta); }

}  // namespace corvane::anthropic
