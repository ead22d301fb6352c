#pragma once
// Runs a function when the scope is left, whichever way.

namespace telvaro::core {

template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace telvaro::core
