#include "client/cmd/fenwox-client/web/running_buys.h"

#include "client/buy/buy_activity.h"

namespace fenwox::client::cmd::fenwox_client::web {

void RunningBuys::arrive() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void RunningBuys::leave() {
  std::lock_guard lock(mutex_);
  --running_;
  left_.notify_all();
}

int RunningBuys::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void RunningBuys::stop(std::chrono::milliseconds grace) {
  stopping_.cancel(client::ErrNodeStopping);
  std::unique_lock lock(mutex_);
  left_.wait_for(lock, grace, [&] { return running_ == 0; });
}

}  // namespace fenwox::client::cmd::fenwox_client::web
