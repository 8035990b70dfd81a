// The settings of a transfer's easy handle: what it sends, how, through
// which proxy, and the callbacks through which its transfer and its multi
// see the exchange.
//
// Of libcurl this relies on: CURLOPT_PROTOCOLS_STR and
// CURLOPT_REDIR_PROTOCOLS_STR (7.85) limit it to http and https; a header
// written "Name;" is sent empty and "Name:" drops one libcurl would add
// (Expect, Content-Type); with one CA bundle file and no directory it keeps
// the parsed store for CURLOPT_CA_CACHE_TIMEOUT (7.87), one per multi handle
// under the bundle's name, for an HTTPS proxy's handshakes as for the
// origins' (8.14's OpenSSL backend); CURLOPT_PREREQFUNCTION
// (7.80) is called once a transfer has its connection, before the request
// goes out; CURLOPT_PROXY set, even empty, keeps it from reading the
// environment itself.
//
// Internal to the HTTP client's sources. The pool's rules are stated once, at
// the top of client.h.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "protocol/http/client.h"
#include "protocol/http/proxy.h"

namespace corvane::http::detail {

class Transfer;

bool equals_ignoring_case(std::string_view a, std::string_view b);

// Configures the easy handle of `t` to send `request` through `proxy` (empty:
// straight to its host), trusting `ca_file` (empty: the system's store) for
// the host and for an HTTPS proxy alike.
std::expected<void, Failure> configure(Transfer& t, const Request& request, const std::string& proxy,
                                       const ProxyConfig& proxies, const std::string& ca_file);

}  // namespace corvane::http::detail
