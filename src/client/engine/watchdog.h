// Watchdog: cuts the connections of a remote trade once its transaction no
// longer allows them (the transaction ended or left the phase the work is
// moving in), so that a transfer never outlives what the market allows.
//
// The watchdog owns a task that checks the condition over the trade's
// transaction (the last version fetched) whenever a new version is stored
// or a connection is handed to it, and closes every connection handed to it
// once the condition has been false for `kCutGrace`: the peer that moved
// the transaction on (a seller rejecting the work) answers the open request
// with its reason meanwhile, and a transfer that ends within it is not cut.
// No period of the watchdog's own stands between a change and its check. A
// connection added once the grace is over is closed in the check its
// arrival causes. The destructor stops the task and joins it.
// Thread-safe: `add` may be called from any task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/logger.h"
#include "base/stream.h"
#include "base/task.h"
#include "client/engine/trade.h"
#include "common/protocol/transport.h"

namespace fenwox::client {

class Watchdog {
 public:
  static constexpr std::chrono::milliseconds kCutGrace{250};

  // True while the connections may stay open; given the trade's transaction
  // (none before the first fetch).
  using Condition = std::function<bool(const std::optional<common::fenwox::Transaction>&)>;

  Watchdog(Trade& trade, base::Logger log, Condition condition);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches `closer` from the next check on, which its arrival causes.
  void add(std::shared_ptr<base::Closer> closer);
  // Watches a conversation's transport: closing it cuts every connection it opened.
  void add(std::shared_ptr<common::protocol::ScopedTransport> transport);

 private:
  void run();

  Trade& trade_;
  const base::Logger log_;
  const Condition condition_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<base::Closer>> offered_;  // guarded by mutex_
  bool exiting_ = false;                                // guarded by mutex_
  // Requested by `add` and by the destructor: ends the task's wait for the
  // trade's next version. Replaced (under mutex_) once a check saw it.
  std::stop_source wake_;  // guarded by mutex_
  base::Task task_;  // last: starts once everything above exists
};

}  // namespace fenwox::client
