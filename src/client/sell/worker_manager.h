// WorkerManager: the registered workers and, for each idle one, the sell that
// offers its work.
//
// Each registered worker has an offer loop (a task of its own) that keeps
// exactly one sell open while the worker is idle and nothing blocks it: it
// creates the sell (NewSell), runs it to its end in the same task
// (`executeSell`), disposes it, and offers the next one once the worker
// reports idle again.
// After a failed sell, or a failure to create one, no sell is offered for
// `blockDelay` (20 s).
//
// Thread-safety: all operations may be called from any task. Lock order: the
// manager's lock, then a worker's lock, then the activity manager's lock,
// then a trade's lock (a local hand-off's lock is taken alone). Whatever
// ends a sell (an error or an exception), the sell is disposed and the
// worker offered again after the delay. The destructor unregisters every worker, cancels their
// sells and joins every task it started; a push to a worker that is under way
// runs to its end first (the worker answers, fails, or the 900 s limit passes).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "client/engine/activity_manager.h"
#include "client/engine/engine_types.h"
#include "client/sell/work_receiver_factory.h"
#include "client/sell/worker.h"

namespace fenwox::client {

namespace receiveman {
class ReceiveManager;
}

class RegisteredWorker;

struct WorkerManagerOptions {
  // Every worker's sell is local-only (the node runs no external service).
  bool localOnly = false;
  // The pause before the next sell after a failure.
  std::chrono::nanoseconds blockDelay = std::chrono::seconds(20);
  // The root of the workers' loggers ("Worker \"id\"").
  base::Logger logger = base::Logger::Root();
  // At most this many workers at once (see RegisterWorker).
  size_t maxWorkers = kDefaultMaxWorkers;
  // Opens the endpoint of a remote sell; empty when the node has no external
  // service (remote sells then fail with ErrRemoteTradingUnavailable).
  WorkReceiverFactory newWorkReceiver;

  // Each worker costs a thread (its offer loop, which runs its sells) for as
  // long as its offer loop runs; 256 is far more than one machine runs, and
  // keeps a flood of registrations from using up the process's threads.
  static constexpr size_t kDefaultMaxWorkers = 256;
};

// What RegisterWorker answers for a new worker beyond the bound.
inline const base::Error ErrTooManyWorkers = base::Error::sentinel("Too many workers registered");

class WorkerManager {
 public:
  WorkerManager(ActivityManager& activityManager, receiveman::ReceiveManager* receiveManager,
                WorkerManagerOptions options = {});
  ~WorkerManager();
  WorkerManager(const WorkerManager&) = delete;
  WorkerManager& operator=(const WorkerManager&) = delete;

  // Registers a new worker and starts its offer loop, or reports a known one
  // idle (its first registration's data stays in force). A new worker beyond
  // `maxWorkers` (counting unregistered ones whose offer loop still ends) is
  // refused with "Too many workers registered (at most N)", wrapping
  // ErrTooManyWorkers; one whose offer loop cannot be started (no thread
  // left) gets that error; neither is registered.
  base::Result<void> RegisterWorker(const WorkerInfo& info, Identity identity);
  // Unregisters a worker: its offer loop ends and its running sell's context
  // is cancelled. Unknown identifiers are ignored.
  void UnregisterWorker(const std::string& id);
  // Copies of every registered worker's state, in no particular order.
  std::vector<WorkerState> ListWorkers() const;

  ActivityManager& activityManager() const { return activityManager_; }
  receiveman::ReceiveManager* receiveManager() const { return receiveManager_; }
  const WorkerManagerOptions& options() const { return options_; }

 private:
  void reapRetired();

  ActivityManager& activityManager_;
  receiveman::ReceiveManager* receiveManager_;
  const WorkerManagerOptions options_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RegisteredWorker>> workers_;
  // Unregistered workers whose offer loop may still be ending; joined later.
  std::vector<std::shared_ptr<RegisteredWorker>> retired_;
};

}  // namespace fenwox::client
