/*
 * Keeps a count of free tokens under one mutex; take waits for it to be positive, give raises it
 * and wakes waiters to recheck.
 */
#include "client/engine/token_pool.h"

#include "base/fault.h"
#include "client/engine/activity.h"

namespace fenwox::client {

base::Result<void> TokenPool::take(const base::Context& ctx) {
  std::unique_lock lock(mutex_);
  if (!ctx.wait(lock, changed_, [&] { return free_ > 0; })) return base::fail(ErrInterrupted);
  --free_;
  return base::ok();
}

void TokenPool::give() {
  std::lock_guard lock(mutex_);
  // Checked before the increment, so free_ stays within limit_.
  if (free_ >= limit_) base::fault("Token returned to a full pool");
  ++free_;
  changed_.notify_all();
}

int64_t TokenPool::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

}  // namespace fenwox::client
