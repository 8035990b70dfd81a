// An owning pointer with value semantics: copying a Box copies what it holds.
//
// Used where a value type must hold another by indirection, either to stay
// small (a provider failure inside every Error; the large, rare kinds of a
// content part or block, so that a long array of small ones costs little) or
// to break a recursive shape. A Box is built implicitly from what it holds, so
// a variant alternative held in one is built as if it were held inline, and
// `Visitor` visits it as what it holds.
#pragma once

#include <memory>
#include <utility>

namespace corvane::gateway {

template <class T>
class Box {
 public:
  using element_type = T;

  // Unconstrained: a constraint would be checked as soon as a Box is named,
  // where what it holds may not be complete yet. Holds a default T.
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept;
  // The moves and the destructor are defaulted out of line, so that they are
  // not constexpr functions a compiler instantiates as soon as a Box is
  // named: what it holds may not be complete there yet (a block whose
  // contents hold blocks).
  ~Box();

  // A moved-from Box holds nothing; it may only be assigned to or destroyed.
  [[nodiscard]] T& operator*() noexcept { return *ptr_; }
  [[nodiscard]] const T& operator*() const noexcept { return *ptr_; }
  [[nodiscard]] T* operator->() noexcept { return ptr_.get(); }
  [[nodiscard]] const T* operator->() const noexcept { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  std::unique_ptr<T> ptr_;
};

template <class T>
Box<T>::Box(Box&&) noexcept = default;
template <class T>
Box<T>& Box<T>::operator=(Box&&) noexcept = default;
template <class T>
Box<T>::~Box() = default;

}  // namespace corvane::gateway
