// Signal: a one-shot event ("stop", "done"). Once fired it stays fired.
//
// A Signal is a handle to shared state: copies refer to the same event. Waits
// are built on std::stop_token, so any wait on a condition_variable_any can
// also end on a Signal (`cv.wait(lock, signal.token(), pred)`) without a
// polling loop and without a watcher thread. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace fenwox::base {

// A callback registration; the callback can no longer run once this is destroyed.
using StopHook = std::unique_ptr<std::stop_callback<std::function<void()>>>;

class Signal {
 public:
  Signal() = default;

  // Fires the event; later calls do nothing. Wakes every waiter.
  void fire() const { source_.request_stop(); }
  bool fired() const { return source_.stop_requested(); }

  // Blocks until the event fires.
  void wait() const;
  // Blocks until the event fires or `d` passes; true if it fired.
  bool waitFor(std::chrono::nanoseconds d) const;

  // Runs `fn` once when the event fires (at once if it already has).
  StopHook onFire(std::function<void()> fn) const;

  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace fenwox::base
