/*
 * Fills and empties a one-place store under a mutex: keepNextNonce files an answer's header value
 * under the current service URL, and take empties the place before it judges market and age.
 */
#include "common/protocol/next_nonce.h"

#include "common/protocol/service.h"

namespace fenwox::common::protocol {

void NextNonce::keep(std::string nonce, std::string market, Clock::time_point arrived) {
  std::lock_guard lock(mutex_);
  nonce_ = std::move(nonce);
  market_ = std::move(market);
  arrived_ = arrived;
}

std::optional<std::string> NextNonce::take(std::string_view market, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> out = std::move(nonce_);
  // Moving from an optional leaves it engaged with a moved-from string, so without this reset a
  // later take could hand that string out.
  nonce_.reset();
  if (!out || market_ != market || now - arrived_ >= nextNonceMaxAge) return std::nullopt;
  return out;
}

void NextNonce::clear() {
  std::lock_guard lock(mutex_);
  nonce_.reset();
}

NextNonce& nextNonce() {
  static NextNonce instance;
  return instance;
}

void keepNextNonce(const net::Response& response) {
  std::string nonce = response.header.get(nextNonceField);
  if (nonce.empty() || nonce.size() > 80) return;
  nextNonce().keep(std::move(nonce), serviceURL());
}

}  // namespace fenwox::common::protocol
