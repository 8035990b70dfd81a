#include "gateway/anthropic/api/messages/stream_event.h"

#include <utility>

#include "gateway/types/error_classification.h"
#include "gateway/types/limits.h"
#include "json/text_reader.h"

namespace corvane::anthropic {

gateway::Result<MessageStreamEvent> parse_stream_event(StreamReaderStatus& status, std::string_view data) {
  auto fail = [&](const json::Error& error) {
    status.failed = true;
    return std::unexpected(gateway::Error::Decode{status.provider, error.to_string()});
  };
  // The event is read before what follows the value is looked at, so a faulty
  // event is reported as such even when garbage follows it.
  json::HoldBudget budget(gateway::kReplyHold);
  json::detail::TextReader reader(data);
  reader.keep_nested_text();
  json::Value value;
  if (!reader.parse_value(value)) {
    reader.place();
    return fail(reader.error());
  }
  auto event = json::dispatch<MessageStreamEvent>(std::move(value));
  // A limit passed where reading could not stop fails the event all the same.
  if (budget.exceeded()) return fail(json::Error{.message = budget.message(), .position = std::nullopt});
  if (!event) return fail(event.error());
  if (reader.peek_ws() >= 0) {
    reader.fail_at_peek("trailing characters");
    reader.place();
    return fail(reader.error());
  }
  if (event->index() == MessageStreamEvent::MessageStop || event->index() == MessageStreamEvent::Error) {
    status.finished = true;
  }
  return std::move(*event);
}

void write_stream_event(const MessageStreamEvent& event, std::string& out) { json::write_json(event, out); }

gateway::Error stream_error_from_event(std::string_view provider, const MessageStreamEvent& event) {
  std::string body;
  body.reserve(128);
  write_stream_event(event, body);
  return gateway::classify_anthropic_error(provider, 200, body, std::nullopt, std::nullopt);
}

}  // namespace corvane::anthropic
