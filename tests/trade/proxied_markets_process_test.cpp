// Remote trades through nginx over three market processes that share one
// PostgreSQL database (trade_network.h): one of the market processes is
// killed (SIGKILL) while buyers trade, and every trade either completes or
// gives its buyer the money back, the seller being paid exactly for the
// trades that completed, once the surviving processes' sweeps retired every
// transaction. The market's grants are short, so that a transaction left
// behind by the killed process is retired within seconds.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/file.h"
#include "testing/gunzip.h"
#include "testing/nginx_proxy.h"
#include "testing/pg_server.h"
#include "trade_network.h"

namespace fenwox::tests::trade {
namespace {

// A transaction lives at most 4 + 3 + 3 + 2 s. Bids keep their usual
// lifetime: a seller whose standing bids expired while the buyers were
// busy elsewhere would wait 20 s before it offers again.
const std::vector<std::string> kShortGrants = {"-tx-deadline", "4s", "-transmit-time", "3s", "-work-time", "3s",
                                               "-verify-time", "2s"};
constexpr int kBuyers = 3;
constexpr int kBuysEach = 5;
constexpr const char* kWorkers = "3";

TEST(ProxiedMarketsProcessTest, MarketProcessKilledMidTradeCostsNoBuyerAnything) {
  if (fenwox::testing::run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
  if (auto why = fenwox::testing::NginxProxy::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto* pg = fenwox::testing::PgTestServer::shared();
  if (pg == nullptr) GTEST_SKIP() << "no PostgreSQL server: " << fenwox::testing::PgTestServer::unavailable();
  std::unique_ptr<TradeNetwork> network;
  std::vector<NodeProcess*> buyers;
  try {
    network = std::make_unique<TradeNetwork>(TradeNetworkOptions{
        .sellers = 1,
        .marketArgs = kShortGrants,
        .nodeArgs = {"-num-unmatched-bids", kWorkers, "-num-transmitting-bids", kWorkers},
        .db = pg->freshDatabase(),
        .markets = 3,
        .proxy = true});
    for (int w = 0; w < std::stoi(kWorkers); ++w) network->startExampleWorker();
    network->grantMandate(network->seller(), "SELL", "gzip", "BTC+0.001", kBuyers * kBuysEach + 10);
    buyers.push_back(&network->buyer());
    for (int b = 1; b < kBuyers; ++b) buyers.push_back(&network->addBuyer());
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }

  std::mutex mutex;
  std::condition_variable changed;
  int completed = 0;                    // GUARDED_BY(mutex), as below
  bool killed = false;
  std::vector<int> bought(kBuyers, 0);  // results that are the worker's gzip of the work
  int completedAfterKill = 0;           // buys begun after the kill that completed
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int b = 0; b < kBuyers; ++b) {
    threads.emplace_back([&, b] {
      for (int k = 0; k < kBuysEach; ++k) {
        const std::string name = network->dir() + "/buy-" + std::to_string(b) + "-" + std::to_string(k);
        const std::string work = randomWork(1024 + 64 * k, static_cast<unsigned>(b * 100 + k + 1));
        std::ofstream(name + ".work", std::ios::binary) << work;
        bool begunAfterKill;
        {
          std::lock_guard lock(mutex);
          begunAfterKill = killed;
        }
        std::string status = network->buyAt(*buyers[b], "gzip", "BTC+0.002", name + ".work", name + ".gz");
        bool exact = status == "200" && fenwox::testing::gunzip(fenwox::testing::readFile(name + ".gz")) == work;
        std::lock_guard lock(mutex);
        if (exact) {
          ++bought[b];
          ++completed;
          if (begunAfterKill) ++completedAfterKill;
        } else {
          failures.push_back(fmt::format("buyer {} buy {}: {}", b, k, status));
        }
        changed.notify_all();
      }
    });
  }
  {
    // Killed while the other buyers' trades are under way.
    std::unique_lock lock(mutex);
    bool progressed = changed.wait_for(lock, std::chrono::seconds(60), [&] { return completed >= 2; });
    if (progressed) {
      network->market(1).process().kill();
      killed = true;
    }
    EXPECT_TRUE(progressed) << "no buy completed: " << network->logs();
  }
  for (auto& t : threads) t.join();
  // Buys cut by the kill may fail; what counts is that none costs its buyer.
  for (const auto& f : failures) std::printf("failed: %s\n", f.c_str());
  // The trades went on through the survivors.
  EXPECT_GT(completedAfterKill, 0) << network->logs();

  const int64_t price = moneyAmount("BTC 0.001"), fee = moneyAmount(TradeNetwork::kFee);
  const int64_t funds = moneyAmount("BTC 1");
  auto settled = [&] {
    for (auto* b : buyers) {
      if (network->account(b->account).BlockedAmount != 0) return false;
    }
    return network->account(network->seller().account).BlockedAmount == 0;
  };
  ASSERT_TRUE(eventuallyBooked(settled)) << "transactions were left unretired:\n" << network->logs();
  int total = 0;
  for (int b = 0; b < kBuyers; ++b) {
    auto a = network->account(buyers[b]->account);
    EXPECT_EQ(a.AvailableAmount, funds - bought[b] * (price + fee)) << "buyer " << b << " bought " << bought[b];
    total += bought[b];
  }
  EXPECT_EQ(network->account(network->seller().account).AvailableAmount, total * price);
}

}  // namespace
}  // namespace fenwox::tests::trade
