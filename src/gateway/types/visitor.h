// A visitor for std::visit built from one lambda per alternative.
//
// An alternative held in a Box is visited as what it holds: the lambda for
// `ContentPart::Image` serves a `Box<ContentPart::Image>`, ahead of any
// catch-all lambda (the Box overloads are the more specialized).
#pragma once

#include "gateway/types/box.h"

namespace corvane::gateway {

template <class... Ts>
struct Visitor : Ts... {
  using Ts::operator()...;

  template <class T>
  decltype(auto) operator()(Box<T>& held) const {
    return (*this)(*held);
  }
  template <class T>
  decltype(auto) operator()(const Box<T>& held) const {
    return (*this)(*held);
  }
};
// Clang 16 does not deduce aggregate template arguments by itself.
template <class... Ts>
Visitor(Ts...) -> Visitor<Ts...>;

}  // namespace corvane::gateway
