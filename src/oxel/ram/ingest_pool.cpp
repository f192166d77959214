#include "oxel/ram/ingest_pool.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "oxel/log.h"

namespace fenwox::oxel::ram {

size_t IngestPool::workersForThisMachine() {
  size_t cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  return cores - 1;
}

IngestPool::~IngestPool() {
  std::vector<base::Task> tasks;
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  wake_.notify_all();
  for (auto& t : tasks) t.join();
}

void IngestPool::offer(std::function<void()> job) {
  if (workers_ == 0) return;
  {
    std::lock_guard g(mutex_);
    if (stopping_) return;
    if (tasks_.empty()) {
      for (size_t i = 0; i < workers_; ++i) tasks_.push_back(base::spawn("store ingest worker", [this] { work(); }));
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void IngestPool::work() {
  std::unique_lock g(mutex_);
  for (;;) {
    wake_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    g.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      // A job keeps its own failure for its owner; this is the last resort.
      logf("Store ingest job failed: {}", e.what());
    }
    job = nullptr;  // what it captured goes outside the lock
    g.lock();
  }
}

}  // namespace fenwox::oxel::ram
