#include "client/sell/worker_manager.h"

#include <condition_variable>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "base/task.h"
#include "client/engine/guarded.h"
#include "client/sell/new_sell.h"
#include "client/sell/sell_activity.h"
#include "net/client.h"

namespace fenwox::client {

// A registered worker: its state under its own lock, and its offer loop,
// which also runs the worker's sells. The worker manager holds it until its
// offer loop has been joined; sells hold it (as their Worker) for as long as
// they live.
class RegisteredWorker : public Worker, public std::enable_shared_from_this<RegisteredWorker> {
 public:
  RegisteredWorker(WorkerManager& m, const WorkerInfo& info, Identity identity, base::Logger log)
      : m_(m), info_(info), identity_(std::move(identity)), log_(std::move(log)) {
    state_.Info = info;
    state_.Idle = true;
  }
  ~RegisteredWorker() override = default;

  base::Result<std::unique_ptr<base::ReadCloser>> DoWork(net::RequestBody work, net::Client& client) override;
  // Runs inside the offer loop, which holds the lock.
  WorkerState GetWorkerState() const override { return state_; }

  WorkerState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  void start(bool localOnly) {
    offerTask_ = base::spawn(fmt::format("offer worker {}", info_.Id), [this, localOnly] { offer(localOnly); });
  }

  void setIdle(bool idle) {
    std::lock_guard lock(mutex_);
    if (state_.Idle == idle) return;
    state_.Idle = idle;
    state_.Blockers += idle ? -1 : 1;
    cond_.notify_all();
  }

  void unregister(const base::Logger& log) {
    std::lock_guard lock(mutex_);
    state_.Unregistered = true;
    sells_.cancel();  // a running sell stops waiting
    cond_.notify_all();
    log.Printf("Unregistered: {}", info_);
  }

  // Waits until the offer loop (and the sell it runs) has ended.
  void join() { offerTask_.join(); }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void offer(bool localOnly);
  // Runs one sell to its end and disposes it; called without the lock.
  void executeSell(std::shared_ptr<SellActivity> sell);
  // With the lock held: one more blocker, lifted after the manager's delay.
  void blockFor() {
    ++state_.Blockers;
    delays_.insert(Clock::now() + m_.options().blockDelay);
    cond_.notify_all();
  }
  // With the lock held: lifts the blockers of the delays that are over.
  void liftDelays() {
    auto now = Clock::now();
    while (!delays_.empty() && *delays_.begin() <= now) {
      delays_.erase(delays_.begin());
      --state_.Blockers;
    }
  }

  WorkerManager& m_;
  const WorkerInfo info_;  // the first registration's data; never changes
  const Identity identity_;
  const base::Logger log_;

  mutable std::mutex mutex_;
  std::condition_variable_any cond_;
  WorkerState state_;
  // Ends of the pending delays after failures; each holds one blocker. The
  // offer loop wakes at the earliest one, so a delay needs no task of its own.
  std::multiset<Clock::time_point> delays_;
  bool finished_ = false;
  // The context of the worker's sells, cancelled when it is unregistered.
  const base::Context sells_;
  base::Task offerTask_;  // started by the manager, joined by it
};

void RegisteredWorker::offer(bool localOnly) {
  std::unique_lock lock(mutex_);
  // On every way out the manager may reap this worker.
  base::ScopeGuard end([&] {
    if (!lock.owns_lock()) lock.lock();
    finished_ = true;
  });
  while (!state_.Unregistered) {
    liftDelays();
    if (state_.Blockers == 0) {
      state_.LastError.clear();
      auto sell = guarded([&] { return NewSell(m_.activityManager(), shared_from_this(), identity_, localOnly); });
      if (sell) {
        // The sell runs in this task, without the lock; its blocker keeps
        // the next one from being offered before it has ended. A sell of
        // its own task would cost a thread for every trade.
        ++state_.Blockers;
        lock.unlock();
        executeSell(std::move(*sell));
        lock.lock();
        continue;
      }
      state_.LastError = fmt::format("Error creating sell: {}", sell.error());
      log_.Print(state_.LastError);
      blockFor();
    }
    if (delays_.empty()) {
      cond_.wait(lock);
    } else {
      cond_.wait_until(lock, *delays_.begin());
    }
  }
  log_.Print("No longer registered");
  lock.unlock();
  log_.Print("Stopped offering");
}

void RegisteredWorker::executeSell(std::shared_ptr<SellActivity> sell) {
  // On every way out, an exception included: the sell is disposed (it leaves
  // the registry and releases its files) and its blocker goes.
  base::ScopeGuard release([&] {
    sell->Dispose();
    sell.reset();
    std::lock_guard lock(mutex_);
    --state_.Blockers;
    cond_.notify_all();
  });
  base::Logger log = log_;
  // PerformSell ends with an error whatever ends it; anything else that
  // throws here ends the sell as an error too, so that the offer loop goes on.
  base::Result<void> r = guarded([&] {
    log = log_.Newf("Sell #{}", sell->GetKey());
    return sell->PerformSell(sells_, log, m_.options().newWorkReceiver);
  });
  if (!r) {
    std::lock_guard lock(mutex_);
    state_.LastError = fmt::format("Error performing sell (delaying next sell by 20s): {}", r.error());
    log.Print(state_.LastError);
    blockFor();
  } else {
    log.Print("Returned from PerformSell successfully");
  }
}

base::Result<std::unique_ptr<base::ReadCloser>> RegisteredWorker::DoWork(net::RequestBody work, net::Client& client) {
  setIdle(false);
  try {
    auto req = net::makeRequest("POST", info_.PushURL, std::move(work));
    if (!req) {
      setIdle(true);
      return base::fail(req.error());
    }
    req->header.set("Content-Type", "application/octet-stream");
    net::ClientResult res = client.Do(std::move(*req));
    if (!res) {
      setIdle(true);
      if (res.hasResponse()) (void)res->body->close();
      return base::fail(res.err());
    }
    if (res->status == 200) return std::move(res->body);
    if (res->status != 500) setIdle(true);
    (void)res->body->close();
    return base::fail(base::errorf("Worker returned status: {}", res->statusText));
  } catch (...) {
    // An exchange ended by an exception brought no answer that counts: the
    // worker is idle again, as after a request that failed.
    setIdle(true);
    return base::fail(currentExceptionError());
  }
}

WorkerManager::WorkerManager(ActivityManager& activityManager, receiveman::ReceiveManager* receiveManager,
                             WorkerManagerOptions options)
    : activityManager_(activityManager), receiveManager_(receiveManager), options_(std::move(options)) {}

WorkerManager::~WorkerManager() {
  std::vector<std::shared_ptr<RegisteredWorker>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, w] : workers_) {
      w->unregister(options_.logger.Newf("Worker {}", base::quote(id)));
      all.push_back(std::move(w));
    }
    workers_.clear();
    for (auto& w : retired_) all.push_back(std::move(w));
    retired_.clear();
  }
  for (auto& w : all) w->join();
}

base::Result<void> WorkerManager::RegisterWorker(const WorkerInfo& info, Identity identity) {
  std::lock_guard lock(mutex_);
  reapRetired();
  base::Logger log = options_.logger.Newf("Worker {}", base::quote(info.Id));
  if (auto it = workers_.find(info.Id); it != workers_.end()) {
    log.Printf("Reported idle: {}", info);
    it->second->setIdle(true);
    return base::ok();
  }
  // Unregistered workers whose offer loop still ends hold their threads too.
  if (workers_.size() + retired_.size() >= options_.maxWorkers) {
    base::Error e = base::wrapf(ErrTooManyWorkers, "Too many workers registered (at most {})", options_.maxWorkers);
    log.Printf("Not registered: {}: {}", info, e);
    return base::fail(e);
  }
  log.Printf("Registered: {}", info);
  auto w = std::make_shared<RegisteredWorker>(*this, info, std::move(identity), log);
  try {
    w->start(options_.localOnly);
  } catch (...) {
    base::Error e = base::wrap("Error starting worker: {}", currentExceptionError());
    log.Print(e.message());
    return base::fail(e);
  }
  workers_.emplace(info.Id, std::move(w));
  return base::ok();
}

void WorkerManager::UnregisterWorker(const std::string& id) {
  std::lock_guard lock(mutex_);
  reapRetired();
  auto it = workers_.find(id);
  if (it == workers_.end()) return;
  auto w = std::move(it->second);
  workers_.erase(it);
  w->unregister(options_.logger.Newf("Worker {}", base::quote(id)));
  retired_.push_back(std::move(w));
}

std::vector<WorkerState> WorkerManager::ListWorkers() const {
  std::lock_guard lock(mutex_);
  std::vector<WorkerState> out;
  out.reserve(workers_.size());
  for (const auto& [id, w] : workers_) out.push_back(w->snapshot());
  return out;
}

void WorkerManager::reapRetired() {
  // Joining a finished offer loop takes no time; unfinished ones stay listed.
  std::erase_if(retired_, [](const std::shared_ptr<RegisteredWorker>& w) {
    if (!w->finished()) return false;
    w->join();
    return true;
  });
}

}  // namespace fenwox::client
