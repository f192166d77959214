// The buyer's watchdog between real processes: a market with a short
// transmission grant retires a transaction while its work is still on the
// way to a seller that stopped reading (market_seller.h), and the buyer
// node cuts the transfer within about 250 ms of seeing the retirement.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/signal.h"
#include "market_seller.h"
#include "net/reply.h"
#include "net/server.h"
#include "testing/file.h"
#include "trade_network.h"

namespace fenwox::tests::trade {
namespace {

using Clock = std::chrono::steady_clock;

TEST(WatchdogProcessTest, RetiredTransactionCutsTheTransferAndGivesTheMoneyBack) {
  if (fenwox::testing::run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
  std::unique_ptr<TradeNetwork> network;
  try {
    // 4 s to establish, 2 s more to transmit.
    network = std::make_unique<TradeNetwork>(
        TradeNetworkOptions{.sellers = 0, .marketArgs = {"-tx-deadline", "4s", "-transmit-time", "2s"}, .nodeArgs = {}});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  // A receiver that refuses chunked transfers, reads the start of the work,
  // stops reading until told, and then reads what is left of the request.
  // (A peer that stopped reading cannot see the buyer close: the buyer's
  // end sends its close after the data it still holds.)
  base::Signal stalled, resume, drained;
  std::atomic<size_t> received{0};
  std::atomic<bool> cutShort{false};
  net::Server receiver([&](net::ResponseWriter& w, net::Request& r) {
    if (r.method == "OPTIONS") return net::writeError(w, "404 page not found", 404);
    std::string buf(64 << 10, '\0');
    if (auto n = base::readFull(*r.body, std::span<char>(buf.data(), buf.size())); n) received += buf.size();
    stalled.fire();
    (void)resume.waitFor(std::chrono::seconds(60));
    for (;;) {
      auto n = r.body->read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        cutShort = !n.error().is(base::ErrEOF);
        break;
      }
      received += *n;
    }
    drained.fire();
  });
  ASSERT_TRUE(receiver.listen("127.0.0.1", 0));
  receiver.start();
  MarketSeller seller(url(network->marketPort(), "/"), 1);
  ASSERT_NO_FATAL_FAILURE(seller.offer("stalling", "BTC 0.001", "http://" + receiver.address() + "/00000001"));

  // Far more than the sockets' buffers hold.
  std::string work = randomWork(16 << 20, 3);
  std::string workFile = network->dir() + "/work.bin", answerFile = network->dir() + "/answer.txt";
  std::ofstream(workFile, std::ios::binary) << work;
  std::string status;
  std::thread buy([&] { status = network->buy("stalling", "BTC+0.002", workFile, answerFile); });
  // When the buyer's log says that it saw the retirement, and that its
  // watchdog closes the connection, as the lines arrive.
  Clock::time_point seenAt{}, closedAt{};
  std::thread watch([&] {
    auto& buyer = *network->buyer().process;
    if (buyer.waitFor("Tx change detected: phase=TRANSMITTING, expired=true", std::chrono::seconds(60))) {
      seenAt = Clock::now();
      if (buyer.waitFor("Watchdog: closing 1 channels", std::chrono::seconds(10))) closedAt = Clock::now();
    }
  });
  EXPECT_TRUE(stalled.waitFor(std::chrono::seconds(30))) << network->logs();
  watch.join();
  buy.join();
  resume.fire();
  ASSERT_NE(seenAt, Clock::time_point{}) << network->logs();
  ASSERT_NE(closedAt, Clock::time_point{}) << network->logs();
  // The watchdog looks every 250 ms.
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(closedAt - seenAt);
  EXPECT_LT(delay, std::chrono::milliseconds(400)) << delay.count() << " ms";
  std::fprintf(stderr, "connection closed %lld ms after the retirement was seen\n",
               static_cast<long long>(delay.count()));
  // The receiver got the start of the work and then a request cut short.
  ASSERT_TRUE(drained.waitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(cutShort.load());
  EXPECT_LT(received.load(), work.size());

  EXPECT_EQ(status, "500");
  std::string answer = fenwox::testing::readFile(answerFile);
  EXPECT_EQ(answer.rfind("Error awaiting UNVERIFIED phase: Transaction no longer active. Additionally: "
                         "Error transmitting work and receiving encrypted result: ",
                         0),
            0u)
      << answer;

  // The market gave the buyer everything back; the seller got nothing.
  auto b = network->account(network->buyer().account), s = network->account(seller.account());
  EXPECT_EQ(b.AvailableAmount, moneyAmount("BTC 1"));
  EXPECT_EQ(b.BlockedAmount, 0);
  EXPECT_EQ(s.AvailableAmount, 0);
}

}  // namespace
}  // namespace fenwox::tests::trade
