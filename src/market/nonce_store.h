// NonceStore: the nonces the market hands out for signed requests.
//
// A nonce is 16 random bytes from the secure source as 32 hex digits. It is
// valid for one use within its lifetime (5 minutes by default): `consume`
// succeeds once for an issued, unexpired nonce and never again; an unknown,
// used or expired nonce is refused. At most `capacity` nonces are kept; when
// more are issued, the oldest are forgotten (they become unknown), so memory
// stays bounded however many are requested. Nonces live in memory: after a
// restart the old ones are unknown, and a client simply asks for a new one.
// `NonceBook` is what a market needs of its nonces; a store shared by
// several processes keeps them in its database instead (pg_nonces.h).
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace fenwox::market {

inline const base::Error ErrBadNonce = base::Error::sentinel("Unknown, used or expired nonce");

class NonceBook {
 public:
  virtual ~NonceBook() = default;
  // A fresh nonce, or the random source's (or the database's) error.
  virtual base::Result<std::string> issue() = 0;
  // Uses up `nonce`; ErrBadNonce unless it was issued, is unused and unexpired.
  virtual base::Result<void> consume(std::string_view nonce) = 0;
  // Forgets the expired nonces (the sweep calls it).
  virtual void dropExpired() = 0;
};

class NonceStore final : public NonceBook {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NonceStore(std::chrono::nanoseconds lifetime = std::chrono::minutes(5), size_t capacity = 1 << 18)
      : lifetime_(lifetime), capacity_(capacity) {}

  base::Result<std::string> issue() override;
  base::Result<void> consume(std::string_view nonce) override;
  void dropExpired() override;
  size_t size() const;

 private:
  void dropExpiredLocked(Clock::time_point now);

  const std::chrono::nanoseconds lifetime_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  // Issued, unused nonces and their expiry; `order` lists them by issue
  // time (an entry whose nonce was used is skipped when it comes up).
  std::unordered_map<std::string, Clock::time_point> live_;  // GUARDED_BY(mutex_)
  std::deque<std::pair<Clock::time_point, std::string>> order_;  // GUARDED_BY(mutex_)
};

}  // namespace fenwox::market
