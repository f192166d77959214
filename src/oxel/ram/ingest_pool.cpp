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
  std::map<uint64_t, base::Task> tasks;
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
    tasks.swap(tasks_);
    ended_.clear();
  }
  wake_.notify_all();
  for (auto& [id, t] : tasks) t.join();
}

void IngestPool::reapL() {
  for (uint64_t id : ended_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    it->second.join();
    tasks_.erase(it);
  }
  ended_.clear();
}

void IngestPool::offer(std::function<void()> job) {
  if (workers_ == 0) return;
  {
    std::lock_guard g(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    reapL();
    // A worker more when none waits for this job.
    if (idle_ < jobs_.size() && tasks_.size() < workers_) {
      const uint64_t id = nextId_++;
      tasks_.emplace(id, base::spawn("store ingest worker", [this, id] { work(id); }));
      return;
    }
  }
  wake_.notify_one();
}

void IngestPool::work(uint64_t id) {
  std::unique_lock g(mutex_);
  for (;;) {
    ++idle_;
    const bool got = wake_.wait_for(g, kIdleEnd, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!got) {
      // Idle too long: end, to be joined by the next offer or the pool's end.
      ended_.push_back(id);
      return;
    }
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
