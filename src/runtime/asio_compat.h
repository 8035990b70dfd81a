#pragma once

// The completion tokens whose names differ between the Asio releases we build
// with. Asio 1.24 moved `deferred` and `as_tuple` out of `asio::experimental`;
// 1.22 has only the old names, and 1.30 declares the old ones only without
// ASIO_NO_DEPRECATED, which we define. Included by .cc files only, like every
// Asio header.

#include <asio/version.hpp>

#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#include <asio/deferred.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#endif

namespace corvane::runtime {

#if ASIO_VERSION >= 102400
using asio::as_tuple;
using asio::deferred;
#else
using asio::experimental::as_tuple;
using asio::experimental::deferred;
#endif

}  // namespace corvane::runtime
