// LoopGate: lets other threads post work to an event loop only while the
// loop's io_context is alive.
//
// A deferred answer or a handler thread may finish after its server began
// to stop; it posts through the gate, which the server closes before its
// io_context goes, so nothing is posted to a destroyed loop. `run` holds the
// gate's lock while `fn` runs: `fn` only posts (and may drop the last
// reference to a connection), it never waits. Thread-safe; shared by the
// server and whatever may post after it.
#pragma once

#include <mutex>

namespace fenwox::net {

class LoopGate {
 public:
  // Runs `fn` unless the gate was closed; true when it ran.
  template <typename Fn>
  bool run(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    fn();
    return true;
  }
  // Later `run`s do nothing; waits for one that is running.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace fenwox::net
