/*
 * Sends answers in ticket order although they may complete in any order. reserve() hands out
 * tickets, complete() stores an answer and tries to send at once, and what remains is written by
 * writeOut(), called through flush() or writeReady(). The eventfd signals that such work is
 * waiting. The mutex guards the shared queue and flags, but is released during a blocking write.
 */
#include "net/answer_order.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fault.h"

namespace fenwox::net {

namespace {
inline const base::Error ErrClosingAfterAnswer =
    base::Error::sentinel("http: the connection closes after an earlier answer");
}  // namespace

AnswerOrder::~AnswerOrder() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

uint64_t AnswerOrder::reserve() {
  if (wakeFd_ < 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) base::fault("http: eventfd: {}", std::strerror(errno));
  }
  std::lock_guard lock(mutex_);
  return reserved_++;
}

// Moves the unbroken run of finished answers into unsent_. With gathered_ at 2 and answers 2, 3
// and 5 complete, it appends 2 and 3 and stops at 4; answer 5 waits.
void AnswerOrder::gatherLocked() {
  for (auto it = complete_.begin(); it != complete_.end() && it->first == gathered_ && !closing_;
       it = complete_.erase(it)) {
    unsent_ += it->second.first;
    closing_ = it->second.second;
    ++gathered_;
  }
  if (closing_) {
    // Nothing after an answer that ends the connection is sent.
    complete_.clear();
    // Counts the dropped tickets as gathered, so nobody waits for them.
    gathered_ = reserved_;
  }
}

void AnswerOrder::signalLocked() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void AnswerOrder::complete(uint64_t ticket, std::string bytes, bool closeAfter) {
  std::lock_guard lock(mutex_);
  complete_.emplace(ticket, std::make_pair(std::move(bytes), closeAfter));
  gatherLocked();
  if (!writing_ && !broken_ && !unsent_.empty()) {
    // Never waits: a slow client cannot hold up the completing task.
    iovec v{unsent_.data(), unsent_.size()};
    auto n = conn_->trySend(std::span<const iovec>(&v, 1));
    if (!n) {
      broken_ = n.error();
      unsent_.clear();
    } else {
      // A partial send leaves the tail at the front of unsent_, ahead of later answers.
      unsent_.erase(0, *n);
    }
  }
  // The connection's task writes the rest (or ends the connection).
  if (!unsent_.empty() || closing_ || broken_) signalLocked();
  changed_.notify_all();
}

base::Result<void> AnswerOrder::writeOut(uint64_t end, bool wait) {
  std::unique_lock lock(mutex_);
  // Waiting for a ticket not yet handed out might never end.
  if (end > reserved_) end = reserved_;
  for (;;) {
    if (broken_) return base::fail(broken_);
    gatherLocked();
    if (unsent_.empty()) {
      // Tested only once unsent_ is empty, so the closing answer itself still goes out.
      if (closing_) return base::fail(ErrClosingAfterAnswer);
      if (!wait || gathered_ >= end) break;
      changed_.wait(lock);
      continue;
    }
    std::string out = std::move(unsent_);
    unsent_.clear();
    // While the lock is released, this flag keeps complete() from sending, which would mix its
    // bytes into this write. It appends to unsent_ instead, and the next round picks that up.
    writing_ = true;
    lock.unlock();
    auto r = conn_->writeAll(std::span<const char>(out.data(), out.size()));
    lock.lock();
    writing_ = false;
    if (!r) broken_ = r.error();
  }
  if (wakeFd_ >= 0) {
    uint64_t count;
    // One read resets the eventfd to zero however many signals came in. As signals are sent under
    // the same lock, none for newer bytes can be lost here.
    [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
  }
  return base::ok();
}

base::Result<void> AnswerOrder::flush(uint64_t end) {
  if (wakeFd_ < 0) return base::ok();  // nothing was ever deferred
  return writeOut(end, true);
}

base::Result<void> AnswerOrder::writeReady() {
  if (wakeFd_ < 0) return base::ok();
  return writeOut(0, false);
}

bool AnswerOrder::outstanding() {
  if (wakeFd_ < 0) return false;
  std::lock_guard lock(mutex_);
  return gathered_ < reserved_ || !unsent_.empty();
}

}  // namespace fenwox::net
