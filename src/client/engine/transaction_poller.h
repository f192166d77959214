// TransactionPoller: the task that keeps a trade's transaction current
// (Trade::pollTransaction) together with its stop signal. `stop` or the
// destructor fires the signal, which cuts a poll the market holds, and joins
// the task, so the poller ends on every way out of its owner's scope. A buy
// hands its poller on from the transmission to the acceptance of the
// result, so that one poll at a time follows the transaction throughout and
// none is cut and sent again in between.
//
// Thread-safety: one owner at a time calls `stop` and destroys the poller;
// the trade must outlive it.
#pragma once

#include <functional>
#include <string>

#include "base/logger.h"
#include "base/signal.h"
#include "base/task.h"
#include "client/engine/trade.h"

namespace fenwox::client {

class TransactionPoller {
 public:
  // A version of the transaction after which the owner needs none.
  using Enough = std::function<bool(const common::fenwox::Transaction&)>;

  // Starts polling `trade`'s transaction in a task named `taskName`, until
  // a version is `enough` (if given; see Trade::pollTransaction); `then`,
  // if given, runs in that task once polling has stopped.
  TransactionPoller(Trade& trade, base::Logger log, std::string taskName, Enough enough = {},
                    std::function<void()> then = {});
  ~TransactionPoller() { stop(); }
  TransactionPoller(const TransactionPoller&) = delete;
  TransactionPoller& operator=(const TransactionPoller&) = delete;

  // Stops polling and waits until the task (and `then`) has ended; any number of calls.
  void stop();

 private:
  base::Signal stop_;
  base::Task task_;  // last: starts once the signal exists
};

}  // namespace fenwox::client
