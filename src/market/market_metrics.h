// MarketMetrics: the market's counters in a registry of its own (one per
// Market, so that several markets in one process, as in tests, count apart),
// which the service's /metrics lists.
//
//   fenwox_market_bids_placed_total{type}   bids booked (committed), BUY or SELL
//   fenwox_market_matches_total             transactions made by matching
//   fenwox_market_open_transactions         ACTIVE transactions, set at each scrape
//   fenwox_market_commit_seconds            from handing a change (a bid, a
//                                           transaction message, a deposit or
//                                           deposit-address request) to the
//                                           store until it is committed
//   fenwox_market_held_polls                conditional polls held now, waiting
//                                           for their record to change
//   fenwox_market_held_poll_wakes_total     held polls answered because their
//                                           record changed
//
// The service adds its requests (request_counter.h) and the process's
// figures to the same registry. Counters and the histogram are relaxed
// atomics, bumped once per booking. Thread-safe.
#pragma once

#include <array>

#include "common/fenwox/enums.h"
#include "metrics/registry.h"

namespace fenwox::market {

class MarketMetrics {
 public:
  MarketMetrics();
  MarketMetrics(const MarketMetrics&) = delete;
  MarketMetrics& operator=(const MarketMetrics&) = delete;

  metrics::Registry& registry() { return registry_; }
  metrics::Counter& bidsPlaced(common::fenwox::BidType type) {
    return *placed_[type == common::fenwox::BidType::BUY ? 0 : 1];
  }
  metrics::Counter& matches() { return *matches_; }
  metrics::Gauge& openTransactions() { return *open_; }
  metrics::Histogram& commitSeconds() { return *commit_; }
  metrics::Gauge& heldPolls() { return *held_; }
  metrics::Counter& heldPollWakes() { return *wakes_; }

 private:
  metrics::Registry registry_;
  std::array<metrics::Counter*, 2> placed_{};
  metrics::Counter* matches_ = nullptr;
  metrics::Gauge* open_ = nullptr;
  metrics::Histogram* commit_ = nullptr;
  metrics::Gauge* held_ = nullptr;
  metrics::Counter* wakes_ = nullptr;
};

}  // namespace fenwox::market
