// Names for coroutines on the shared runtime, usable in headers without Asio.
//
// Asio's headers take seconds to compile, so headers only declare functions
// returning `Async<T>`; a .cc file that defines or awaits one includes
// "runtime/async.h".
#pragma once

namespace asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace corvane::runtime {

using Executor = asio::any_io_executor;

// A coroutine that runs on an executor of the shared runtime.
template <class T>
using Async = asio::awaitable<T, Executor>;

}  // namespace corvane::runtime
