/*
 * Builds the waits on a local condition variable that nobody notifies, so the stop token or the
 * timeout ends them.
 */
#include "base/signal.h"

namespace fenwox::base {

void Signal::wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, token(), [] { return false; });
}

bool Signal::waitFor(std::chrono::nanoseconds d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so fired() supplies the answer.
  cv.wait_for(lock, token(), d, [] { return false; });
  return fired();
}

StopHook Signal::onFire(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(token(), std::move(fn));
}

}  // namespace fenwox::base
