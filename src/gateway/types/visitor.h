// A visitor for std::visit built from one lambda per alternative.
#pragma once

namespace corvane::gateway {

template <class... Ts>
struct Visitor : Ts... {
  using Ts::operator()...;
};

}  // namespace corvane::gateway
