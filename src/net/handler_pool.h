// HandlerPool: a fixed number of tasks that run the jobs posted to it, in
// the order posted, so that handlers never run on an event loop's threads.
//
// `post` never waits (the queue is bounded by the server's connections:
// each has at most one job at a time). `stop` ends the tasks once the jobs
// they run return and drops the jobs not yet begun; the destructor stops.
// Thread-safe: `post` from any thread, `start` and `stop` from the owner's.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/signal.h"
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

  base::BoundedQueue<std::function<void()>> jobs_{SIZE_MAX};
  base::Signal stopped_;  // jobs taken after it fired are dropped
  std::vector<base::Task> tasks_;
};

}  // namespace fenwox::net
