// Occupies every worker thread of the runtime until the object is destroyed:
// shows what a caller can finish without any of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <asio/post.hpp>

#include "runtime/async.h"

namespace corvane::testing {

class BusyWorkers {
 public:
  BusyWorkers() {
    for (std::size_t i = 0; i < runtime::shard_count(); ++i) {
      asio::post(runtime::shard_executor(i), [this] {
        std::unique_lock lock(mutex_);
        ++busy_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        --busy_;
        changed_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return busy_ == runtime::shard_count(); });
  }
  BusyWorkers(const BusyWorkers&) = delete;
  BusyWorkers& operator=(const BusyWorkers&) = delete;
  ~BusyWorkers() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t busy_ = 0;
  bool released_ = false;
};

}  // namespace corvane::testing
