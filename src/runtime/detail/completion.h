// A suspended caller of one of our asynchronous operations, with its handler
// type erased so that operations can keep waiters in plain containers.
//
// Internal to the runtime and HTTP sources: it pulls in Asio.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace corvane::runtime::detail {

// The count of posts under way into the calling thread's own loop, when `ex`
// runs on it (null for any other executor). A blocking caller frees its loop
// as its thread ends, but a post from another thread may still be inside Asio
// (signalling the loop's wake-up) after the loop has run what it brought; the
// ending thread waits for the count to drop to zero first. Called where a wait
// begins, on the waiting thread.
std::atomic<int>* posts_under_way(const asio::any_io_executor& ex);

// Counts one post as under way for as long as it lives.
class PostUnderWay {
 public:
  explicit PostUnderWay(std::atomic<int>* count) noexcept : count_(count) {
    if (count_) count_->fetch_add(1, std::memory_order_relaxed);
  }
  ~PostUnderWay() {
    if (count_) count_->fetch_sub(1, std::memory_order_release);
  }
  PostUnderWay(const PostUnderWay&) = delete;
  PostUnderWay& operator=(const PostUnderWay&) = delete;

 private:
  std::atomic<int>* count_;
};

// Completes an operation of signature void(asio::error_code, T) exactly once.
template <class T>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  Completion(Handler&& handler, const asio::any_io_executor& fallback)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler), fallback)),
        posts_(posts_under_way(impl_->executor())) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // The executor the caller resumes on.
  [[nodiscard]] asio::any_io_executor executor() const { return impl_->executor(); }

  // Resumes the caller now. Call only on executor()'s thread, and never from
  // inside a cancellation handler (resuming clears the caller's slot, which
  // would destroy the running handler).
  void operator()(asio::error_code ec, T value) {
    auto impl = std::move(impl_);
    impl->invoke(ec, std::move(value));
  }

  // Marks a post of this caller's resumption as under way; hold it across
  // the post.
  [[nodiscard]] PostUnderWay mark_post() const noexcept { return PostUnderWay(posts_); }

  // Resumes the caller later on its own executor, never inline: callers must
  // not run inside libcurl's callbacks or our own locks.
  void post(asio::error_code ec, T value) {
    auto ex = executor();
    const PostUnderWay under_way = mark_post();
    asio::post(ex, [self = std::move(*this), ec, value = std::move(value)]() mutable {
      self(ec, std::move(value));
    });
  }

  // Resumes the caller with operation_aborted.
  void post_aborted() { post(asio::error::operation_aborted, T{}); }

 private:
  struct Base {
    virtual ~Base() = default;
    [[nodiscard]] virtual asio::any_io_executor executor() const = 0;
    virtual void invoke(asio::error_code ec, T value) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    Impl(Handler h, const asio::any_io_executor& fb) : handler(std::move(h)), fallback(fb) {}
    [[nodiscard]] asio::any_io_executor executor() const override {
      return asio::get_associated_executor(handler, fallback);
    }
    void invoke(asio::error_code ec, T value) override {
      asio::get_associated_cancellation_slot(handler).clear();
      Handler h = std::move(handler);
      std::move(h)(ec, std::move(value));
    }
    Handler handler;
    asio::any_io_executor fallback;
  };

  std::unique_ptr<Base> impl_;
  std::atomic<int>* posts_ = nullptr;  // see posts_under_way
};

}  // namespace corvane::runtime::detail
