// The core operations the extension module calls: building a native client
// from configuration text, and the three JSON-text operations.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client.h"
#include "runtime/async_fwd.h"

#if __has_include("json_client.h")
#include "json_client.h"
#include "open_stream.h"
#else
// Until the JSON-text operations land, core_stand_in.cc answers them.
namespace corvane {

class OpenStream;

namespace json_client {
runtime::Async<std::expected<std::string, std::string>> chat_completions(std::shared_ptr<const Client> client,
                                                                        std::string request_json);
runtime::Async<std::expected<std::shared_ptr<OpenStream>, std::string>> chat_completions_stream(
    std::shared_ptr<const Client> client, std::string request_json);
runtime::Async<std::expected<std::optional<std::string>, std::string>> next_chunk(std::shared_ptr<OpenStream> stream);
}  // namespace json_client

}  // namespace corvane
#endif
