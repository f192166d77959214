/*
 * Checks that running a trade branch through `countTrade`, or feeding chunks to an observer, moves
 * the right metrics by the right amounts. The metrics are process-wide and keep what earlier tests
 * added, so each test reads the values first, acts, and compares differences instead of absolute
 * numbers. A new test has to do the same, or its result depends on what ran before it.
 */
#include "client/engine/node_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/fault.h"

namespace fenwox::client {
namespace {

// A trade branch counts once started and once as it ends, however it ends,
// under its own type and mode only.
TEST(NodeMetricsTest, CountTradeCountsEveryWayOut) {
  NodeMetrics& m = nodeMetrics();
  // `other` adds up the started counters of two neighbouring slots: SELL/local is index 2,
  // SELL/remote 3 and BUY/local 0, so a mixed-up type or mode shows as a change here.
  struct Snapshot {
    uint64_t started, succeeded, failed, other;
  };
  auto snap = [&] {
    return Snapshot{m.tradesStarted(BidType::SELL, TradeMode::local).value(),
                    m.tradesSucceeded(BidType::SELL, TradeMode::local).value(),
                    m.tradesFailed(BidType::SELL, TradeMode::local).value(),
                    m.tradesStarted(BidType::SELL, TradeMode::remote).value() +
                        m.tradesStarted(BidType::BUY, TradeMode::local).value()};
  };
  Snapshot before = snap();
  uint64_t durations = m.tradeDuration(BidType::SELL, TradeMode::local).snapshot().count;
  EXPECT_TRUE(countTrade(BidType::SELL, TradeMode::local, [] { return base::Result<void>(base::ok()); }));
  EXPECT_FALSE(countTrade(BidType::SELL, TradeMode::local,
                          [] { return base::Result<void>(base::fail(base::Error::make("no"))); }));
  // The exception must pass through `countTrade` to the caller; its scope guard still runs during
  // unwinding, while `succeeded` is false.
  EXPECT_THROW(countTrade(BidType::SELL, TradeMode::local,
                          []() -> base::Result<void> { throw std::runtime_error("thrown"); }),
               std::runtime_error);
  Snapshot after = snap();
  EXPECT_EQ(after.started - before.started, 3u);
  EXPECT_EQ(after.succeeded - before.succeeded, 1u);
  // The returned error and the thrown exception each count as a failure.
  EXPECT_EQ(after.failed - before.failed, 2u);
  EXPECT_EQ(after.other, before.other);
  EXPECT_EQ(m.tradeDuration(BidType::SELL, TradeMode::local).snapshot().count - durations, 3u);
}

// A trade's duration lands in the buckets at or above it: one that takes
// 30 ms is beyond the 25 ms bucket, and the sum grows by at least that.
TEST(NodeMetricsTest, TradeDurationFallsInItsBucket) {
  metrics::Histogram& h = nodeMetrics().tradeDuration(BidType::BUY, TradeMode::remote);
  const std::vector<double>& bounds = h.bounds();
  const size_t within25ms = static_cast<size_t>(std::find(bounds.begin(), bounds.end(), 0.025) - bounds.begin());
  // Without a bound of exactly 0.025 the search yields `bounds.size()`, and the test stops here
  // before using it as an index.
  ASSERT_LT(within25ms, bounds.size());
  metrics::Histogram::Snapshot before = h.snapshot();
  EXPECT_TRUE(countTrade(BidType::BUY, TradeMode::remote, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return base::Result<void>(base::ok());
  }));
  metrics::Histogram::Snapshot after = h.snapshot();
  EXPECT_EQ(after.count, before.count + 1);
  // Buckets are cumulative, so an unchanged count here means the trade landed in no bucket up to
  // 25 ms.
  EXPECT_EQ(after.cumulative[within25ms], before.cumulative[within25ms]);
  EXPECT_EQ(after.cumulative.back(), before.cumulative.back() + 1);
  EXPECT_GE(after.sum - before.sum, 0.03);
}

TEST(NodeMetricsTest, ObserversCountBytesAndSkippedChunks) {
  NodeMetrics& m = nodeMetrics();
  uint64_t sent = m.bytesSent(TransmissionMode::assistive).value();
  uint64_t skipped = m.chunksSkipped(TransmissionMode::assistive).value();
  uint64_t received = m.bytesReceived(TransmissionMode::chunked).value();
  auto sender = m.senderObserver(TransmissionMode::assistive);
  sender(1000, false);
  sender(500, true);
  sender(24, false);
  auto receiver = m.receiverObserver(TransmissionMode::chunked);
  receiver(70, false);
  receiver(9999, true);  // taken from storage: nothing received
  // 1000 + 24: the skipped chunk's 500 bytes are left out, and it adds one to the skipped counter
  // instead.
  EXPECT_EQ(m.bytesSent(TransmissionMode::assistive).value() - sent, 1024u);
  EXPECT_EQ(m.chunksSkipped(TransmissionMode::assistive).value() - skipped, 1u);
  EXPECT_EQ(m.bytesReceived(TransmissionMode::chunked).value() - received, 70u);
  // The lookup itself throws; no increment is needed.
  EXPECT_THROW(m.chunksSkipped(TransmissionMode::plain), base::Fault);
}

}  // namespace
}  // namespace fenwox::client
