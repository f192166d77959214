// HandlerPool: a fixed number of tasks that run the jobs posted to it, in
// the order posted, so that handlers never run on an event loop's threads.
//
// `post` never waits (the queue is bounded by the server's connections:
// each has at most one job at a time) and wakes one idle task, not all of
// them: with every task woken per job, the pool spends its time on the
// queue's lock instead of the handlers. `stop` ends the tasks once the jobs
// they run return and drops the jobs not yet begun; the destructor stops.
// Thread-safe: `post` from any thread, `start` and `stop` from the owner's.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/task.h"

namespace fenwox::net {

class HandlerPool {
 public:
  HandlerPool() = default;
  ~HandlerPool() { stop(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Starts `threads` tasks named `name` (at least one); once.
  void start(size_t threads, const std::string& name);
  // Queues `job`; false once stopped (the job is dropped).
  bool post(std::function<void()> job);
  // Stops as described above. Idempotent.
  void stop();

 private:
  void runJobs();

  std::mutex mutex_;
  std::condition_variable posted_;            // a job was posted, or stop began
  std::deque<std::function<void()>> jobs_;    // guarded by mutex_
  bool stopped_ = false;                      // guarded by mutex_
  std::vector<base::Task> tasks_;
};

}  // namespace fenwox::net
