// Feeds arbitrary payloads to the Messages stream event reader: it must never
// crash; the end flags must say what happened; whatever it reads must be
// written as JSON that reads back as the same kind of event, of the same
// length (reading may move unknown members, never add or drop any); and an
// error event must classify as a provider failure with status 200.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/anthropic/api/messages/stream_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  using anthropic::MessageStreamEvent;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);

  anthropic::StreamReaderStatus status{.provider = "fuzz"};
  const auto event = anthropic::parse_stream_event(status, payload);
  if (!event) {
    if (!status.failed || status.finished || event.error().kind() != gateway::Error::Kind::Decode)
      std::abort();
    return 0;
  }
  const bool ends =
      event->index() == MessageStreamEvent::MessageStop || event->index() == MessageStreamEvent::Error;
  if (status.failed || status.finished != ends) std::abort();

  std::string written;
  anthropic::write_stream_event(*event, written);
  anthropic::StreamReaderStatus again_status{.provider = "fuzz"};
  const auto again = anthropic::parse_stream_event(again_status, written);
  if (!again || again->index() != event->index()) std::abort();
  std::string rewritten;
  anthropic::write_stream_event(*again, rewritten);
  if (rewritten.size() != written.size()) std::abort();

  if (event->index() == MessageStreamEvent::Error) {
    const gateway::Error error = anthropic::stream_error_from_event("fuzz", *event);
    const gateway::ProviderError* provider = error.provider_error();
    if (provider == nullptr || provider->status != 200) std::abort();
  }
  return 0;
}
