#include "oxel/ram/parallel_ingest.h"

#include <algorithm>

#include "base/fault.h"

namespace fenwox::oxel::ram {

namespace {
// One hasher per task, reused: setting up a digest costs about as much as
// hashing a kilobyte, and every chunk needs one.
base::Sha256& taskHasher() {
  thread_local base::Sha256 hasher;
  return hasher;
}
}  // namespace

// ---- chunkKeyBatch ----

namespace {
// The chunks that wait before a waiting helper is woken for them.
constexpr size_t kWakeFor = 4;
}  // namespace

chunkKeyBatch::chunkKeyBatch(size_t capacity, IngestPool& pool) : pool_(pool), capacity_(capacity) {
  items_.reserve(capacity);
  keys_.reserve(capacity);
  states_.reserve(capacity);
}

void chunkKeyBatch::publish(item c) {
  bool offer = false;
  bool wake;
  {
    std::lock_guard g(mutex_);
    if (items_.size() == capacity_) base::fault("chunk key batch: more than {} chunks", capacity_);
    items_.push_back(c);
    keys_.emplace_back();
    states_.push_back(state::waiting);
    back_ = items_.size();
    // One helper is woken from here (unless begin woke it already); it
    // wakes the next when there is more than it can take (a wake-up costs
    // the waker a system call).
    if (helpers_ == 0 && pool_.workers() > 0) offer = ++helpers_ > 0;
    // A waiting helper is woken for a few chunks at a time, not for each.
    wake = idleHelpers_ > 0 && back_ - next_ >= kWakeFor;
  }
  if (wake) chunksCame_.notify_one();
  if (offer) offerHelper();
}

void chunkKeyBatch::begin() {
  {
    std::lock_guard g(mutex_);
    if (helpers_ > 0 || pool_.workers() == 0) return;
    ++helpers_;
  }
  offerHelper();
}

void chunkKeyBatch::close() {
  bool wake;
  {
    std::lock_guard g(mutex_);
    closed_ = true;
    wake = idleHelpers_ > 0;
  }
  if (wake) chunksCame_.notify_all();
}

void chunkKeyBatch::offerHelper() {
  pool_.offer([self = shared_from_this()] {
    while (self->hashNext(true)) {
    }
  });
}

size_t chunkKeyBatch::size() {
  std::lock_guard g(mutex_);
  return items_.size();
}

chunkKeyBatch::item chunkKeyBatch::at(size_t i) {
  std::lock_guard g(mutex_);
  return items_[i];
}

bool chunkKeyBatch::hashNext(bool helper) {
  size_t i;
  item c;
  bool wakeAnother = false;
  {
    std::unique_lock g(mutex_);
    // A helper waits for the writer's next chunk until the writer has
    // scanned its bytes: woken ahead, it is at hand when the chunk comes.
    while (helper && next_ == back_ && !closed_) {
      ++idleHelpers_;
      chunksCame_.wait(g);
      --idleHelpers_;
    }
    if (next_ == back_) {
      if (helper) --helpers_;
      return false;
    }
    // The workers take the chunks from the front, the writer, which needs
    // them from the front, from the back: it hashes only what no worker reached.
    i = helper ? next_++ : --back_;
    c = items_[i];
    states_[i] = state::hashing;
    ++hashing_;
    if (helper && next_ < back_ && helpers_ < pool_.workers()) wakeAnother = ++helpers_ > 0;
  }
  if (wakeAnother) offerHelper();
  SKey key;
  std::exception_ptr failed;
  try {
    base::Sha256& h = taskHasher();
    h.update({c.head.data(), c.head.size()});
    h.update({c.tail.data(), c.tail.size()});
    key = KeyFromDigest(h.finish());
  } catch (...) {
    failed = std::current_exception();
  }
  bool wake;
  {
    std::lock_guard g(mutex_);
    keys_[i] = key;
    states_[i] = state::done;
    --hashing_;
    if (failed && !failure_) failure_ = failed;
    wake = waiters_ > 0;
  }
  // A wake-up costs more than hashing a small chunk: only for a waiter.
  if (wake) changed_.notify_all();
  return true;
}

SKey chunkKeyBatch::key(size_t i) {
  std::unique_lock g(mutex_);
  while (states_[i] != state::done) {
    if (next_ < back_) {
      g.unlock();
      hashNext(false);
      g.lock();
    } else {
      ++waiters_;
      changed_.wait(g);
      --waiters_;
    }
  }
  if (failure_) std::rethrow_exception(failure_);
  return keys_[i];
}

void chunkKeyBatch::settle() {
  std::unique_lock g(mutex_);
  for (size_t i = next_; i < back_; ++i) states_[i] = state::done;
  next_ = back_;
  closed_ = true;
  if (idleHelpers_ > 0) chunksCame_.notify_all();
  ++waiters_;
  changed_.wait(g, [&] { return hashing_ == 0; });
  --waiters_;
}

// ---- fileKeyStrand ----

namespace {
// The bytes that wait before a worker is woken for them.
constexpr size_t kStrandRun = size_t{512} << 10;
}  // namespace

void fileKeyStrand::push(Blob chunk, size_t skip) {
  if (skip >= chunk.size) return;
  bool offer = false;
  {
    std::lock_guard g(mutex_);
    queuedBytes_ += chunk.size - skip;
    queue_.push_back(piece{std::move(chunk), skip});
    // Woken for a run of chunks rather than for each.
    if (!draining_ && !offered_ && queuedBytes_ >= kStrandRun) offer = offered_ = true;
  }
  if (offer) {
    pool_.offer([self = shared_from_this()] {
      {
        std::lock_guard g(self->mutex_);
        self->offered_ = false;
      }
      self->drain();
    });
  }
}

void fileKeyStrand::drain() {
  std::unique_lock g(mutex_);
  if (draining_) return;
  draining_ = true;
  // After a failure the rest is dropped: the writer sees the failure.
  while (!queue_.empty() && hash_ != nullptr && !failure_) {
    piece p = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= p.bytes.size - p.skip;
    base::Sha256* h = hash_;
    g.unlock();
    std::exception_ptr failed;
    try {
      h->update({p.bytes.bytes.get() + p.skip, p.bytes.size - p.skip});
    } catch (...) {
      failed = std::current_exception();
    }
    p = {};  // the blob's last holder may be this one: freed outside the lock
    g.lock();
    if (failed) failure_ = failed;
    if (waiters_ > 0) changed_.notify_all();
  }
  draining_ = false;
  if (waiters_ > 0) changed_.notify_all();
}

void fileKeyStrand::drainedTo(size_t limit) {
  std::unique_lock g(mutex_);
  for (;;) {
    if (failure_) std::rethrow_exception(failure_);
    if (queuedBytes_ <= limit && (limit > 0 || !draining_)) return;
    if (!draining_) {
      g.unlock();
      drain();
      g.lock();
    } else {
      ++waiters_;
      changed_.wait(g);
      --waiters_;
    }
  }
}

void fileKeyStrand::abandon() {
  std::unique_lock g(mutex_);
  queue_.clear();
  queuedBytes_ = 0;
  hash_ = nullptr;
  ++waiters_;
  changed_.wait(g, [&] { return !draining_; });
  --waiters_;
}

}  // namespace fenwox::oxel::ram
