// BoundedQueue<T>: a blocking first-in first-out queue with a capacity.
//
// `push` waits while the queue is full; with capacity 0 the queue is
// unbuffered and `push` waits until a `pop` has taken the value. `pop` waits
// while the queue is empty. Every wait can also end on a stop token (from a
// Signal or a Context). After `close`, pushes fail and pops drain what is
// left, then fail. Thread-safe; values are moved, never copied.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

#include "base/error.h"

namespace fenwox::base {

inline const Error ErrQueueClosed = Error::sentinel("queue closed");
inline const Error ErrWaitStopped = Error::sentinel("wait stopped");

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `value`; ErrQueueClosed after close, ErrWaitStopped if `stop` fires first.
  Result<void> push(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!changed_.wait(lock, stop, [&] { return closed_ || items_.size() < room; })) return fail(ErrWaitStopped);
    if (closed_) return fail(ErrQueueClosed);
    items_.push_back(std::move(value));
    uint64_t mine = ++pushed_;
    changed_.notify_all();
    if (capacity_ == 0) {
      // Unbuffered: hand-over completes when a pop has taken this value.
      bool taken = changed_.wait(lock, stop, [&] { return popped_ >= mine || closed_; }) && popped_ >= mine;
      if (!taken && popped_ < mine) {
        items_.pop_back();  // nobody took it: the push did not happen
        --pushed_;
        changed_.notify_all();
        return fail(closed_ ? ErrQueueClosed : ErrWaitStopped);
      }
    }
    return ok();
  }

  // Takes the oldest value; ErrQueueClosed once closed and empty, ErrWaitStopped if `stop` fires first.
  Result<T> pop(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return fail(ErrWaitStopped);
    if (items_.empty()) return fail(ErrQueueClosed);
    T v = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    changed_.notify_all();
    return v;
  }

  // Appends without waiting; false if full or closed.
  bool tryPush(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    ++pushed_;
    changed_.notify_all();
    return true;
  }

  // Ends the queue: waiting pushes fail (also an unbuffered push whose value
  // was not yet taken), pops drain the rest.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<T> items_;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  bool closed_ = false;
};

}  // namespace fenwox::base
