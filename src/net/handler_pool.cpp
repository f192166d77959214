/*
 * Each task sleeps on one condition variable and takes the oldest job under the mutex. It runs the
 * job with the mutex released, so a long job holds up neither post nor the other tasks. stop sets
 * a flag, wakes and joins the tasks, then empties the queue.
 */
#include "net/handler_pool.h"

#include <algorithm>

namespace fenwox::net {

void HandlerPool::start(size_t threads, const std::string& name) {
  if (!tasks_.empty()) return;
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) tasks_.push_back(base::spawn(name, [this] { runJobs(); }));
}

bool HandlerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
  }
  posted_.notify_one();
  return true;
}

void HandlerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  posted_.notify_all();
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }
  // The jobs no task took are dropped here, outside the lock.
}

void HandlerPool::runJobs() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      posted_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      // Checked before the queue is touched, so jobs still waiting stay there for stop to drop.
      if (stopped_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace fenwox::net
