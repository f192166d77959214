// ScopeGuard runs a clean-up action when it goes out of scope, on every way
// out. Declare it right where the resource is taken; guards run in reverse
// order of declaration. `dismiss()` cancels the action.
#pragma once

#include <utility>

namespace fenwox::base {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  void dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <typename F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace fenwox::base
