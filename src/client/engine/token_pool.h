// TokenPool: a fixed number of tokens that tasks take and give back, to limit
// how many of them do something at the same time (unmatched bids of one
// article, concurrent work transmissions).
//
// A pool holds `limit` tokens when created; its limit never changes. `take`
// waits while none is free and ends with ErrInterrupted when its context is
// cancelled first. Thread-safe; no busy waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace fenwox::client {

class TokenPool {
 public:
  explicit TokenPool(int64_t limit) : limit_(limit), free_(limit) {}
  TokenPool(const TokenPool&) = delete;
  TokenPool& operator=(const TokenPool&) = delete;

  // Takes one token, waiting until one is free; ErrInterrupted on cancellation.
  base::Result<void> take(const base::Context& ctx);
  // Puts one token back. Giving more than were taken is a fault.
  void give();

  int64_t limit() const { return limit_; }
  int64_t available() const;

 private:
  const int64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  int64_t free_;
};

}  // namespace fenwox::client
