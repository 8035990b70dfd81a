#include "runtime/library_calls.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

#include "runtime/runtime.h"

namespace corvane::runtime {
namespace {

// A shard takes the lane of its number (two shards share one only past
// kShardLanes processors); every other thread one of the rest, in turn.
// One lane is one thread's at a time. A fork takes them all (a thousand
// uncontended locks: tens of microseconds).
constexpr std::size_t kShardLanes = 1024;
constexpr std::size_t kOtherLanes = 16;
constexpr std::size_t kLanes = kShardLanes + kOtherLanes;

struct alignas(64) Lane {
  std::mutex mutex;
};

// Constant-initialised and never destroyed: usable at exit and in a child.
constinit std::array<Lane, kLanes> g_lanes{};
// Held by a fork from closing to opening; whoever would enter meanwhile waits
// on it rather than on a lane, so that the fork finds the lanes free soon.
constinit std::mutex g_fork;
constinit std::atomic<bool> g_closed{false};
// The lanes the fork under way took (not the forking thread's own), under g_fork.
constinit std::array<bool, kLanes> g_taken{};

constexpr std::size_t kNone = kLanes;
thread_local int t_depth = 0;
thread_local std::size_t t_lane = kNone;  // held while t_depth > 0

std::size_t lane_of_this_thread() {
  if (const auto shard = current_shard()) return *shard % kShardLanes;
  // Dealt out in turn: threads' ids share their low bits.
  static constinit std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = kShardLanes + next.fetch_add(1, std::memory_order_relaxed) % kOtherLanes;
  return mine;
}

}  // namespace

LibraryCall::LibraryCall() noexcept {
  if (t_depth++ > 0) return;
  if (g_closed.load(std::memory_order_acquire)) {
    // A fork is under way: waited out here, holding no lane.
    const std::lock_guard wait(g_fork);
  }
  const std::size_t lane = lane_of_this_thread();
  g_lanes[lane].mutex.lock();
  t_lane = lane;
}

LibraryCall::~LibraryCall() {
  if (--t_depth > 0) return;
  g_lanes[std::exchange(t_lane, kNone)].mutex.unlock();
}

namespace detail {

void close_library_calls() noexcept {
  g_fork.lock();
  g_closed.store(true, std::memory_order_release);
  // The forking thread's own lane, if it forks from inside a call, is its
  // already: no other thread is inside on it, and it is not waited for.
  const std::size_t own = t_depth > 0 ? t_lane : kNone;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    g_taken[lane] = lane != own;
    if (g_taken[lane]) g_lanes[lane].mutex.lock();
  }
}

void open_library_calls() noexcept {
  for (std::size_t lane = kLanes; lane-- > 0;) {
    if (g_taken[lane]) g_lanes[lane].mutex.unlock();
  }
  g_closed.store(false, std::memory_order_release);
  g_fork.unlock();
}

}  // namespace detail
}  // namespace corvane::runtime
