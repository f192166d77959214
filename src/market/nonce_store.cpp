/*
 * Keeps issued nonces in two structures under one mutex. `live_` alone decides whether a nonce is
 * valid, while `order_` only finds what to drop next. Consuming touches just the map, so the queue
 * can hold entries without a live partner.
 */
#include "market/nonce_store.h"

#include <array>

#include "base/crypto_rand.h"
#include "base/hex.h"

namespace fenwox::market {

base::Result<std::string> NonceStore::issue() {
  std::array<char, 16> raw{};
  if (auto r = base::cryptoRand().read(raw); !r) return base::fail(r.error());
  std::string nonce = base::hexEncode(std::string_view(raw.data(), raw.size()));
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  dropExpiredLocked(now);
  // Bounded: the oldest entries go first, used or not.
  while (order_.size() >= capacity_) {
    auto it = live_.find(order_.front().second);
    if (it != live_.end() && it->second == order_.front().first) live_.erase(it);
    order_.pop_front();
  }
  live_.emplace(nonce, now + lifetime_);
  order_.emplace_back(now + lifetime_, nonce);
  return nonce;
}

base::Result<void> NonceStore::consume(std::string_view nonce) {
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = live_.find(std::string(nonce));
  if (it == live_.end()) return base::fail(ErrBadNonce);
  // Read before the erase, which invalidates `it`. An expired nonce is removed too, and one whose
  // expiry equals `now` counts as expired.
  bool fresh = it->second > now;
  live_.erase(it);
  if (!fresh) return base::fail(ErrBadNonce);
  return base::ok();
}

void NonceStore::dropExpired() {
  std::lock_guard lock(mutex_);
  dropExpiredLocked(Clock::now());
}

// The caller holds `mutex_`. Stopping at the first unexpired entry may leave a later one behind,
// but `consume` checks the expiry itself.
void NonceStore::dropExpiredLocked(Clock::time_point now) {
  while (!order_.empty() && order_.front().first <= now) {
    auto it = live_.find(order_.front().second);
    if (it != live_.end() && it->second == order_.front().first) live_.erase(it);
    order_.pop_front();
  }
  // Used nonces leave `order_` entries behind; they go when they expire or
  // when the capacity pushes them out.
}

size_t NonceStore::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

}  // namespace fenwox::market
