// What a provider may make us hold, and how many connections we keep.
//
// Every buffer a remote peer fills has a bound here, so that no reply,
// however large or slow to read, can take the process's memory; and the
// connection pool's bounds keep a burst of calls within the process's
// descriptor limit. What the bytes may become once read is bounded by the
// gateway (gateway/types/limits.h).
#pragma once

#include <cstddef>
#include <string>

namespace corvane::protocol {

inline constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// A whole (non-streamed) reply is held in memory before it is read as JSON.
// The largest real completions are a few MiB; 128 MiB leaves room for any
// legitimate reply while a body declared or sent beyond it ends the exchange.
inline constexpr std::size_t kMaxReplyBodyBytes = 128 * kMebibyte;

// A stream event is held whole until its blank line arrives. Real events
// are a few KiB; an event (or one line) still unfinished past 64 MiB is a
// broken or hostile stream, not a slow one.
inline constexpr std::size_t kMaxEventBytes = 64 * kMebibyte;

// Body bytes received and not yet taken by a reader. Past this the transfer
// pauses until a read takes them, so a caller that stops reading holds about
// this much per response, however fast the provider sends.
inline constexpr std::size_t kReadAheadBytes = kMebibyte;

// The code a transfer ended by one of these limits carries: libcurl's own
// code for a body over its size limit (CURLE_FILESIZE_EXCEEDED).
inline constexpr int kOverLimitCode = 63;

// The code a failure for want of descriptors or memory on our side carries:
// libcurl's own for running out of a resource (CURLE_OUT_OF_MEMORY).
inline constexpr int kOutOfResourcesCode = 27;

// Idle connections a client keeps for reuse; any more are closed as their
// exchange ends. Enough for a busy application's steady traffic, few enough
// that a finished burst does not hold its descriptors.
inline constexpr long kMaxIdleConnections = 64;

// A connection idle this long is closed: providers' load balancers drop
// connections idle for about a minute or two, and a dropped one would fail
// the next request sent on it.
inline constexpr long kIdleConnectionSeconds = 60;

// Connections a client has in use to one host at once, whichever threads
// its calls run on; further exchanges wait for one within their own time
// limit instead of failing when the process runs out of descriptors.
inline constexpr long kMaxConnectionsPerHost = 256;

// A limit as failure texts name it: "134217728 bytes (128 MiB)".
inline std::string limit_text(std::size_t bytes) {
  return std::to_string(bytes) + " bytes (" + std::to_string(bytes / kMebibyte) + " MiB)";
}

}  // namespace corvane::protocol
