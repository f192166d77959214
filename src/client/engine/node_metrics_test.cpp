#include "client/engine/node_metrics.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/fault.h"

namespace fenwox::client {
namespace {

// A trade branch counts once started and once as it ends, however it ends,
// under its own type and mode only.
TEST(NodeMetricsTest, CountTradeCountsEveryWayOut) {
  NodeMetrics& m = nodeMetrics();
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
  EXPECT_TRUE(countTrade(BidType::SELL, TradeMode::local, [] { return base::Result<void>(base::ok()); }));
  EXPECT_FALSE(countTrade(BidType::SELL, TradeMode::local,
                          [] { return base::Result<void>(base::fail(base::Error::make("no"))); }));
  EXPECT_THROW(countTrade(BidType::SELL, TradeMode::local,
                          []() -> base::Result<void> { throw std::runtime_error("thrown"); }),
               std::runtime_error);
  Snapshot after = snap();
  EXPECT_EQ(after.started - before.started, 3u);
  EXPECT_EQ(after.succeeded - before.succeeded, 1u);
  EXPECT_EQ(after.failed - before.failed, 2u);
  EXPECT_EQ(after.other, before.other);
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
  EXPECT_EQ(m.bytesSent(TransmissionMode::assistive).value() - sent, 1024u);
  EXPECT_EQ(m.chunksSkipped(TransmissionMode::assistive).value() - skipped, 1u);
  EXPECT_EQ(m.bytesReceived(TransmissionMode::chunked).value() - received, 70u);
  EXPECT_THROW(m.chunksSkipped(TransmissionMode::plain), base::Fault);
}

}  // namespace
}  // namespace fenwox::client
