// The process-wide runtime that carries all network work.
//
// It is created by the first call that needs it (never at import or at client
// construction) and then lives until the process ends: one worker thread per
// processor, each running its own single-threaded event loop (a shard), and a
// small separate pool for blocking work. A transfer and the coroutine that
// drives it stay on one shard; hand-offs between threads cost more than a
// whole request on loopback.
//
// The coroutine interface is in "runtime/async.h"; this header needs no Asio.
#pragma once

#include <cstddef>
#include <optional>

namespace corvane::runtime {

// The number of shards the runtime has, or will have once started.
std::size_t shard_count() noexcept;

// The shard the calling thread runs, if it is one of the runtime's workers.
std::optional<std::size_t> current_shard() noexcept;

// Whether the runtime's threads have been started.
bool started() noexcept;

}  // namespace corvane::runtime
