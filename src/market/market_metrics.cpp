#include "market/market_metrics.h"

namespace fenwox::market {

namespace {

// Commits take a sync of the log: from a fraction of a millisecond (a
// group on a fast disk, or memory) to seconds on a stalled one.
const std::vector<double> kCommitBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                           0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};

}  // namespace

MarketMetrics::MarketMetrics() {
  placed_[0] = &registry_.counter("fenwox_market_bids_placed_total", "Bids booked, by type.", {{"type", "BUY"}});
  placed_[1] = &registry_.counter("fenwox_market_bids_placed_total", "Bids booked, by type.", {{"type", "SELL"}});
  matches_ = &registry_.counter("fenwox_market_matches_total", "Transactions made by matching a bid.");
  open_ = &registry_.gauge("fenwox_market_open_transactions", "Transactions that are active.");
  commit_ = &registry_.histogram("fenwox_market_commit_seconds",
                                 "Time from handing a change to the books until it is committed.", kCommitBounds);
  held_ = &registry_.gauge("fenwox_market_held_polls", "Conditional polls held until their record changes.");
  wakes_ = &registry_.counter("fenwox_market_held_poll_wakes_total",
                              "Held polls answered because their record changed.");
}

}  // namespace fenwox::market
