// Context: a cancellation scope with a reason.
//
// A Context is a handle to shared state; copies refer to the same scope. A
// child is cancelled when its parent is (with the parent's reason) and can be
// cancelled on its own without touching the parent. Waits that a caller may
// cancel take a Context: `ctx.wait(lock, cv, pred)` on a condition_variable_any,
// `ctx.sleepFor(d)`, or any wait that accepts `ctx.token()`.
// An HTTP request's context is cancelled when its client goes away.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/signal.h"

namespace fenwox::base {

// The reason of a plain `cancel()`.
inline const Error ErrCanceled = Error::sentinel("context canceled");
// The reason given when a context's time limit passes.
inline const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

class Context {
 public:
  // A new root scope, cancelled only explicitly.
  Context();

  // A new scope that ends with this one.
  Context child() const;

  // Cancels with `reason` (ErrCanceled by default); the first reason stays.
  void cancel(Error reason = ErrCanceled) const;
  bool cancelled() const { return state_->done.fired(); }
  // The reason of the cancellation, or "no error" while not cancelled.
  Error err() const;

  // Runs `fn` once on cancellation (at once if already cancelled).
  StopHook onCancel(std::function<void()> fn) const { return state_->done.onFire(std::move(fn)); }

  // Sleeps for `d` unless cancelled first; false when cancelled.
  bool sleepFor(std::chrono::nanoseconds d) const { return !state_->done.waitFor(d); }

  // Waits on `cv` until `pred()` holds or the context is cancelled; returns
  // pred()'s final value. `lock` must hold the mutex that guards the state.
  template <typename Lock, typename Pred>
  bool wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
    return cv.wait(lock, token(), std::move(pred));
  }

  const Signal& done() const { return state_->done; }
  std::stop_token token() const { return state_->done.token(); }

 private:
  struct State {
    Signal done;
    mutable std::mutex mutex;
    Error reason;
    StopHook parentLink;  // cancels this scope when the parent ends
    std::shared_ptr<State> parent;  // keeps the parent's state alive
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace fenwox::base
