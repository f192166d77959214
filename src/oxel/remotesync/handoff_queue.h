// handoffQueue<T>: the bounded queue between the halves of a rebuild.
//
// Like base::BoundedQueue (capacity, close, waits that also end on a stop
// token), with one difference that matters when one side is faster: a
// producer blocked on a full queue is woken only once the queue has drained
// to half its capacity, not at every pop. Without that, a full queue makes
// the two tasks switch once per record, which costs more than the work on a
// small chunk. A waiting consumer is woken once `consumerBatch` values are
// queued (1: at once, so a stream never waits on it; more, where only
// throughput matters) or the queue is closed. Thread-safe; values are moved.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace fenwox::oxel::remotesync {

template <typename T>
class handoffQueue {
 public:
  explicit handoffQueue(size_t capacity, size_t consumerBatch = 1)
      : capacity_(capacity < 1 ? 1 : capacity),
        batch_(consumerBatch < 1 ? 1 : (consumerBatch > capacity_ ? capacity_ : consumerBatch)) {}
  handoffQueue(const handoffQueue&) = delete;
  handoffQueue& operator=(const handoffQueue&) = delete;

  enum class Status { ok, closed, stopped };

  // Appends `value` (moved from only on success); closed or stopped (the
  // token fired before room was made) otherwise.
  Status push(T& value, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.size() >= capacity_) {
      ++producersWaiting_;
      bool room = roomMade_.wait(lock, stop, [&] { return closed_ || items_.size() <= capacity_ / 2; });
      --producersWaiting_;
      if (!room) return Status::stopped;
    }
    if (closed_) return Status::closed;
    items_.push_back(std::move(value));
    if (consumersWaiting_ > 0 && items_.size() >= batch_) itemAdded_.notify_all();
    return Status::ok;
  }

  // The oldest value; nullopt once closed and empty, or when the token fired
  // while it waited (`stopped` then tells which).
  std::optional<T> pop(std::stop_token stop = {}, bool* stopped = nullptr) {
    std::unique_lock lock(mutex_);
    if (items_.empty() && !closed_) {
      ++consumersWaiting_;
      bool any = itemAdded_.wait(lock, stop, [&] { return closed_ || items_.size() >= batch_; });
      --consumersWaiting_;
      if (!any) {
        if (stopped) *stopped = true;
        return std::nullopt;
      }
    }
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    if (producersWaiting_ > 0 && items_.size() <= capacity_ / 2) roomMade_.notify_all();
    return v;
  }

  // The number of values queued now.
  size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Waiting pushes fail; pops drain what is left.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    roomMade_.notify_all();
    itemAdded_.notify_all();
  }

 private:
  const size_t capacity_;
  const size_t batch_;
  std::mutex mutex_;
  std::condition_variable_any roomMade_;
  std::condition_variable_any itemAdded_;
  std::deque<T> items_;          // guarded by mutex_
  int producersWaiting_ = 0;     // guarded by mutex_
  int consumersWaiting_ = 0;     // guarded by mutex_
  bool closed_ = false;          // guarded by mutex_
};

}  // namespace fenwox::oxel::remotesync
