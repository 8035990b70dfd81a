/*
 * Parses configuration text through the generic JSON record reader.
 */
#include "client/config.h"

namespace corvane {

std::expected<ClientConfig, json::Error> ClientConfig::from_json(std::string_view text) {
  return json::from_json<ClientConfig>(text);
}

}  // namespace corvane
