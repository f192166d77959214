// RunningBuys: the buys the internal service is answering, so that a
// service that stops first ends them with a reason their programs can read
// and lets those answers go out, and only then closes its connections.
//
// A buy request is an Entry from the start of its buy until it has
// answered. `stopping()` is cancelled with ErrNodeStopping by `stop`,
// which then waits, at most for its grace period, until every running buy
// has left: a buy in a step that no cancellation ends (its work on the way
// to the seller) is cut with the connections instead. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace fenwox::client::cmd::fenwox_client::web {

class RunningBuys {
 public:
  // One running buy, from construction (also after stop: its wait ends at
  // once) to destruction.
  class Entry {
   public:
    explicit Entry(RunningBuys& buys) : buys_(&buys) { buys_->arrive(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { buys_->leave(); }

   private:
    RunningBuys* buys_;
  };

  // Cancelled with ErrNodeStopping once stop has begun.
  const base::Context& stopping() const { return stopping_; }
  // Cancels stopping(), then waits until no buy runs or `grace` has
  // passed. Any number of calls.
  void stop(std::chrono::milliseconds grace);
  // The buys running now.
  int running() const;

 private:
  void arrive();
  void leave();

  const base::Context stopping_;
  mutable std::mutex mutex_;
  std::condition_variable left_;  // bound to mutex_
  int running_ = 0;               // guarded by mutex_
};

}  // namespace fenwox::client::cmd::fenwox_client::web
