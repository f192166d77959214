// PgChangeFeed: the changes to bids and transactions committed by any
// market process on one PostgreSQL database, delivered to a listener in
// this one.
//
// Every transaction of the PostgreSQL store that changes a bid or a
// transaction notifies channel `kChangeChannel` with "b:<id>" or "t:<id>"
// (delivered only once it commits). The feed holds one connection that
// LISTENs on it, and a task of its own that waits on that connection's
// socket and calls the listener for each notification, in order, this
// process's own changes included (one path for all). A lost connection is
// connected again (every `retryDelay` until it works); what was committed
// meanwhile is not delivered. The constructor listens before it returns, so
// that nothing committed after it is missed while the server is reachable.
// Thread-safety: the listener runs on the feed's task only; the destructor
// stops and joins that task.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/signal.h"
#include "base/task.h"
#include "market/pg.h"
#include "market/store.h"

namespace fenwox::market {

inline constexpr const char* kChangeChannel = "fenwox_changes";

class PgChangeFeed {
 public:
  PgChangeFeed(std::string uri, MarketStore::ChangeListener listener,
               std::chrono::milliseconds retryDelay = std::chrono::milliseconds(250));
  ~PgChangeFeed();
  PgChangeFeed(const PgChangeFeed&) = delete;
  PgChangeFeed& operator=(const PgChangeFeed&) = delete;

 private:
  // A connection that listens, or none (the server is unreachable).
  std::unique_ptr<PgConnection> listen();
  void run(std::unique_ptr<PgConnection> c);
  // Delivers the notifications read so far.
  void deliver(PgConnection& c);

  const std::string uri_;
  const MarketStore::ChangeListener listener_;
  const std::chrono::milliseconds retryDelay_;
  base::Signal stop_;
  int wake_[2] = {-1, -1};  // a pipe: the destructor writes, the task's wait ends
  base::Task task_;
};

}  // namespace fenwox::market
