/*
 * Runs a trade's transaction poll in a named task, with a signal and a join to end it.
 */
#include "client/engine/transaction_poller.h"

#include <utility>

namespace fenwox::client {

TransactionPoller::TransactionPoller(Trade& trade, base::Logger log, std::string taskName, Enough enough,
                                     std::function<void()> then)
    : task_(base::spawn(std::move(taskName), [&trade, log = std::move(log), stop = stop_, enough = std::move(enough),
                                              then = std::move(then)] {
        trade.pollTransaction(log, stop, enough);
        if (then) then();
      })) {}

void TransactionPoller::stop() {
  // Firing comes first: the join would otherwise wait for a poll that nobody told to end.
  stop_.fire();
  task_.join();
}

}  // namespace fenwox::client
