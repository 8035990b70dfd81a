// An owning pointer with value semantics: copying a Box copies what it holds.
//
// Used where a value type must hold another by indirection, either to stay
// small (a provider failure inside every Error; the large, rare kinds of a
// content part or block, so that a long array of small ones costs little) or
// to break a recursive shape. A Box is built implicitly from what it holds, so
// a variant alternative held in one is built as if it were held inline, and
// `Visitor` visits it as what it holds.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

namespace corvane::gateway {

template <class T>
class Box {
 public:
  using element_type = T;

  Box()
    requires std::default_initializable<T>
      : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  // A moved-from Box holds nothing; it may only be assigned to or destroyed.
  [[nodiscard]] T& operator*() noexcept { return *ptr_; }
  [[nodiscard]] const T& operator*() const noexcept { return *ptr_; }
  [[nodiscard]] T* operator->() noexcept { return ptr_.get(); }
  [[nodiscard]] const T* operator->() const noexcept { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace corvane::gateway
