// NextNonce: the nonce a market handed out with its answer to a signed
// request ("X-Next-Nonce"), kept for the node's next bid, so that the bid
// needs no GET "nonce" of its own.
//
// One slot per process: the last nonce that arrived, with its arrival time
// and the service URL of the market that gave it. `take` hands it out once
// (a nonce is good for one use) and only while it is younger than
// `nextNonceMaxAge`, well inside the market's lifetime of nonces; an older
// one, or one of another market, is dropped. A market that sends no such
// header leaves the slot empty, and bids fetch their nonce as before.
// Thread-safe: many trades place bids and send messages at once.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"

namespace fenwox::common::protocol {

// The answer field of a market that hands out the next nonce.
inline constexpr std::string_view nextNonceField = "X-Next-Nonce";
// A kept nonce older than this is not used (the market keeps one 5 minutes).
inline constexpr std::chrono::seconds nextNonceMaxAge{60};

class NextNonce {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps `nonce` from the market at `market` (its service URL), arrived at
  // `arrived`, in place of the one held.
  void keep(std::string nonce, std::string market, Clock::time_point arrived = Clock::now());
  // Takes the nonce held out: it if it came from `market` and is younger
  // than nextNonceMaxAge at `now`; none otherwise (the slot is empty then).
  std::optional<std::string> take(std::string_view market, Clock::time_point now = Clock::now());
  // Forgets the nonce held.
  void clear();

 private:
  std::mutex mutex_;
  std::optional<std::string> nonce_;  // GUARDED_BY(mutex_)
  std::string market_;                // GUARDED_BY(mutex_)
  Clock::time_point arrived_;         // GUARDED_BY(mutex_)
};

// The process's one NextNonce.
NextNonce& nextNonce();

// Keeps the "X-Next-Nonce" of an answer of the market at the service URL
// (a text of 1 to 80 bytes, as GET "nonce" gives at most); an answer
// without one changes nothing.
void keepNextNonce(const net::Response& response);

}  // namespace fenwox::common::protocol
