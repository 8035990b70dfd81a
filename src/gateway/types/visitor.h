// A visitor for std::visit built from one lambda per alternative.
#pragma once

namespace corvane::gateway {

template <class... Ts>
struct Visitor : Ts... {
  using Ts::operator()...;
};
// Clang 16 does not deduce aggregate template arguments by itself.
template <class... Ts>
Visitor(Ts...) -> Visitor<Ts...>;

}  // namespace corvane::gateway
