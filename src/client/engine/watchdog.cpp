/*
 * Closes the channels handed to it when a condition on the trade's transaction is false and still
 * is after a grace. Callers put closers in a mutex-guarded list and wake the task, which moves
 * them to a list of its own and checks the condition. Both of its waits take the same stop token,
 * so an arrival or the exit interrupts either.
 */
#include "client/engine/watchdog.h"

#include <condition_variable>

namespace fenwox::client {

namespace {

class TransportCloser : public base::Closer {
 public:
  explicit TransportCloser(std::shared_ptr<common::protocol::ScopedTransport> t) : t_(std::move(t)) {}
  base::Result<void> close() override { return t_->Close(); }

 private:
  std::shared_ptr<common::protocol::ScopedTransport> t_;
};

}  // namespace

Watchdog::Watchdog(Trade& trade, base::Logger log, Condition condition)
    : trade_(trade), log_(std::move(log)), condition_(std::move(condition)),
      task_(base::spawn("watchdog", [this] { run(); })) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard g(mutex_);
    exiting_ = true;
    // Requested under the same lock that sets exiting_: between the two, the task could otherwise
    // swap in a fresh stop source and wait on.
    wake_.request_stop();
  }
  task_.join();
}

void Watchdog::add(std::shared_ptr<base::Closer> closer) {
  std::lock_guard g(mutex_);
  offered_.push_back(std::move(closer));
  wake_.request_stop();
}

void Watchdog::add(std::shared_ptr<common::protocol::ScopedTransport> transport) {
  add(std::make_shared<TransportCloser>(std::move(transport)));
}

void Watchdog::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<std::shared_ptr<base::Closer>> collected;
  constexpr Clock::time_point kNotFailing = Clock::time_point::max();
  Clock::time_point cutAt = kNotFailing;  // when the grace of a failing condition ends
  for (;;) {
    std::stop_token woken;
    {
      std::lock_guard g(mutex_);
      for (auto& c : offered_) collected.push_back(std::move(c));
      offered_.clear();
      if (exiting_) break;
      // A stop source can't be rearmed, so a used one is replaced; kept, it would end each later
      // wait at once and the loop would spin.
      if (wake_.stop_requested()) wake_ = std::stop_source();
      woken = wake_.get_token();
    }
    // Counted before the look: a version stored after it ends the wait.
    uint64_t seen = trade_.transactionChanges();
    if (condition_(trade_.transaction())) {
      cutAt = kNotFailing;
    } else if (cutAt == kNotFailing) {
      // Set on the first failed check only: a channel added 100 ms later wakes the loop, but just
      // the remaining 150 ms are waited.
      cutAt = Clock::now() + kCutGrace;
    }
    if (cutAt != kNotFailing && Clock::now() < cutAt) {
      // The grace: woken early only by a new connection or the exit.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      (void)cv.wait_until(lock, woken, cutAt, [] { return false; });
      // Looks again after the grace, so a condition that holds once more spares the channels.
      continue;
    }
    if (cutAt != kNotFailing) {
      log_.Printf("Watchdog: closing {} channels", collected.size());
      for (auto& c : collected) {
        if (auto r = c->close(); !r) log_.Printf("Error closing channel: {}", r.error().message());
      }
      collected.clear();
    }
    (void)trade_.awaitTransactionChange(seen, woken);
  }
  log_.Print("Watchdog exiting by request");
}

}  // namespace fenwox::client
