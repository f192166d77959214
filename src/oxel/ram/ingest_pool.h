// IngestPool: the worker tasks that run the hashing of the store's ingests
// on other cores than the writers' own.
//
// A temporary's bytes take three passes: the chunker's scan, the chunk keys
// and the file key. The writer scans; the keys of the chunks it cut, and the
// file key over the stored chunks in order, are offered to the pool as jobs.
// A job is an offer, not an obligation: whoever needs its work done (the
// writer, waiting) takes the work itself when no worker has begun it, so a
// busy pool never stalls an ingest, and an ingest on a machine of one core
// runs entirely in the writer's task. One pool serves every ingest of a
// store (the process has one store), and it has one worker fewer than the
// cores the process may run on: with each writer working too, many ingests
// at once do not oversubscribe the machine.
//
// Workers are started as jobs come, up to the pool's size, and end after
// kIdleEnd without a job (an idle node runs none); the pool joins them when
// it goes. A job must not own the pool's owner (the store), so that the
// last reference to the store is never dropped by a worker.
//
// Thread-safety: offer may be called from any task; jobs run on the workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/task.h"

namespace fenwox::oxel::ram {

class IngestPool {
 public:
  // A pool of `workers` tasks; none runs every job in the caller (offer then
  // drops the job, which its owner does itself).
  explicit IngestPool(size_t workers) : workers_(workers) {}
  ~IngestPool();
  IngestPool(const IngestPool&) = delete;
  IngestPool& operator=(const IngestPool&) = delete;

  // One fewer than the cores this process may run on (its CPU affinity).
  static size_t workersForThisMachine();

  // How long a worker waits for a job before it ends.
  static constexpr std::chrono::milliseconds kIdleEnd{500};

  size_t workers() const { return workers_; }
  // Queues `job` for a worker; a job that throws ends only itself. Nothing
  // when the pool has no workers.
  void offer(std::function<void()> job);

 private:
  void work(uint64_t id);
  // Joins the workers that ended; with mutex_ held (they hold it no more).
  void reapL();

  const size_t workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  size_t idle_ = 0;                         // workers waiting for a job; guarded by mutex_
  uint64_t nextId_ = 0;                     // guarded by mutex_
  std::map<uint64_t, base::Task> tasks_;    // the workers not joined; guarded by mutex_
  std::vector<uint64_t> ended_;             // workers that ended, to join; guarded by mutex_
};

}  // namespace fenwox::oxel::ram
