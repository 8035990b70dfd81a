// A suspended caller of one of our asynchronous operations, with its handler
// type erased so that operations can keep waiters in plain containers.
//
// Internal to the runtime and HTTP sources: it pulls in Asio.
#pragma once

#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace corvane::runtime::detail {

// Completes an operation of signature void(asio::error_code, T) exactly once.
template <class T>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  Completion(Handler&& handler, const asio::any_io_executor& fallback)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler), fallback)) {}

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

  // Resumes the caller later on its own executor, never inline: callers must
  // not run inside libcurl's callbacks or our own locks.
  void post(asio::error_code ec, T value) {
    auto ex = executor();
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
};

}  // namespace corvane::runtime::detail
