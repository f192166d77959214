// Load on one buyer node (see trade_network.h): 100 concurrent remote buys
// of sizes from one byte to 4 MiB, plain and chunked, some of the same work
// twice, sold by two seller nodes with eight example workers each. Every
// result is checked byte for byte; afterwards the books balance and the
// buyer node holds no more descriptors, threads, tasks or store handles
// than before, no activity is under way, and its resident memory is back
// within a stated bound of where it started.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "common/money/money.h"
#include "node_figures.h"
#include "testing/file.h"
#include "testing/gunzip.h"
#include "trade_network.h"

namespace fenwox::tests::trade {
namespace {

using fenwox::testing::gunzip;
using fenwox::testing::readFile;

constexpr int kBuys = 100;
constexpr int kRounds = 2;
constexpr size_t kLargest = size_t{4} << 20;
constexpr int kWorkersPerSeller = 8;
// Concurrent transmissions and unmatched bids per article at every node:
// enough for the two sellers' 16 workers to be busy at once.
constexpr const char* kTokens = "16";
constexpr const char* kSellPrice = "BTC 0.001";
constexpr const char* kBidPrice = "BTC+0.002";
// Under a sanitizer the nodes' allocator holds freed memory in quarantine:
// resident memory says nothing about what the node keeps, so only the
// other figures are checked there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

int64_t amount(const std::string& text) {
  auto m = common::money::ParseMoney(text);
  EXPECT_TRUE(m) << text;
  return m ? m->Amount : 0;
}

// Distinct, partly compressible bytes for each seed.
std::string workBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() % 5 == 0 ? gen() : 'a' + gen() % 4);
  return s;
}

// The work of buy `i` in round `round`: sizes grow geometrically from one
// byte to kLargest; every tenth buy repeats the work of the buy five before
// it, so that the same work is in flight twice.
std::string workOf(int i, int round) {
  if (i % 10 == 9) return workOf(i - 5, round);
  double size = std::pow(static_cast<double>(kLargest), static_cast<double>(i) / (kBuys - 1));
  return workBytes(static_cast<size_t>(size), static_cast<unsigned>(round * kBuys + i) + 1);
}

class LoadProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fenwox::testing::run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
    try {
      network = std::make_unique<TradeNetwork>(TradeNetworkOptions{
          .sellers = 2, .marketArgs = {}, .nodeArgs = {"-num-unmatched-bids", kTokens, "-num-transmitting-bids", kTokens}});
      for (size_t s = 0; s < network->sellerCount(); ++s) {
        for (int w = 0; w < kWorkersPerSeller; ++w) network->startExampleWorker("gzip", s);
        // Either seller may end up with most of the trades.
        network->grantMandate(network->seller(s), "SELL", "gzip", "BTC+0.001", kRounds * kBuys + 10);
      }
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  // Buys `work` through the file `name` in the network's folder; the
  // answer's status and body.
  std::pair<std::string, std::string> buy(const std::string& work, const std::string& name) {
    std::string workFile = network->dir() + "/" + name + ".work", resultFile = network->dir() + "/" + name + ".gz";
    std::ofstream(workFile, std::ios::binary) << work;
    std::string status = network->buy("gzip", kBidPrice, workFile, resultFile);
    return {status, readFile(resultFile)};
  }

  // Waits until the market retired every transaction of `trades` buys: the
  // buyer has nothing blocked and the sellers together hold their price.
  bool settled(int trades) {
    for (int i = 0; i < 150; ++i) {
      int64_t sold = 0;
      for (size_t s = 0; s < network->sellerCount(); ++s) {
        sold += network->account(network->seller(s).account).AvailableAmount;
      }
      if (network->account(network->buyer().account).BlockedAmount == 0 && sold == trades * amount(kSellPrice)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // The buyer's figures once it is idle: as few tasks running as when it
  // had just started (each buy's "finish buy" task ends only when the market
  // retired its transaction) and no activity under way. Nothing after 30 s
  // is a failure.
  struct Idle {
    ProcessFigures process;
    NodeReport node;
    int64_t marketConnections = 0;
  };
  Idle idleBuyer(int64_t startTasks) {
    NodeReport now;
    for (int i = 0; i < 150; ++i) {
      now = nodeReport(network->buyer().port);
      if (now.tasks <= startTasks && now.alive == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(now.tasks, startTasks) << curl({url(network->buyer().port, "/stackdump?name=tasks")}).second;
    EXPECT_EQ(now.alive, 0);
    const pid_t pid = network->buyer().process->pid();
    return {processFigures(pid), now, connectionsTo(pid, network->marketPort())};
  }

  // Runs the 100 concurrent buys of round `round` (distinct work per round)
  // and checks every result.
  void load(int round) {
    std::vector<std::pair<std::string, std::string>> answers(kBuys);
    std::vector<std::thread> buyers;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kBuys; ++i) {
      buyers.emplace_back([&, i] {
        answers[i] = buy(workOf(i, round), "buy-" + std::to_string(round) + "-" + std::to_string(i));
      });
    }
    for (auto& t : buyers) t.join();
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int64_t total = 0;
    for (int i = 0; i < kBuys; ++i) {
      std::string work = workOf(i, round);
      total += static_cast<int64_t>(work.size());
      EXPECT_EQ(answers[i].first, "200") << "buy " << i << ": " << answers[i].second.substr(0, 1000);
      EXPECT_TRUE(answers[i].first == "200" && gunzip(answers[i].second) == work)
          << "buy " << i << " of " << work.size() << " bytes: " << answers[i].second.size() << " bytes of result";
    }
    std::cout << "round " << round << ": " << kBuys << " buys of " << total << " bytes took " << took << " s\n";
  }

  std::unique_ptr<TradeNetwork> network;
};

std::ostream& operator<<(std::ostream& out, const ProcessFigures& f) {
  return out << f.rssKiB << " KiB resident, " << f.threads << " threads, " << f.fds << " descriptors";
}

// Two rounds of 100 concurrent buys. The node's memory: the first round
// leaves the store's cache (works, encrypted and plain results; the node
// cannot be told to drop it, so the store's growth counts beside the start
// value) and what the allocator keeps of the transient buffers of 100 buys
// at once (measured: 48 MiB beyond the cache; bound: 64 MiB). A second
// round of the same shape mostly reuses that (measured: 14 MiB beyond its
// cache; bound: 24 MiB, less than the 25 MiB of the round's works, so that
// a buy keeping its work or its result would fail it). Smaller leaks per
// trade show as a rising curve in the soak benchmark (bench/soak).
TEST_F(LoadProcessTest, HundredConcurrentBuysFromTwoSellers) {
  const pid_t pid = network->buyer().process->pid();
  ASSERT_GT(pid, 0);
  const ProcessFigures atStart = processFigures(pid);
  const int64_t startTasks = nodeReport(network->buyer().port).tasks;

  // A plain and a chunked buy first: what the node sets up on its first
  // trades (the store's first arena block, pooled market connections) is
  // part of its start value, not of what the load leaves behind.
  int trades = 0;
  for (size_t size : {size_t{1000}, size_t{1} << 20}) {
    std::string work = workBytes(size, 1000 + static_cast<unsigned>(size));
    auto [status, result] = buy(work, "warm-" + std::to_string(size));
    ASSERT_EQ(status, "200") << result << network->logs();
    ASSERT_TRUE(gunzip(result) == work);
    ++trades;
  }
  ASSERT_TRUE(settled(trades)) << network->logs();
  std::vector<Idle> idle = {idleBuyer(startTasks)};

  // The buys hold blocked BTC 0.002 plus the fee each: the deposit covers
  // them all at once.
  ASSERT_LE(kBuys * (amount("BTC 0.002") + amount(TradeNetwork::kFee)), amount("BTC 1"));
  for (int round = 0; round < kRounds; ++round) {
    load(round);
    trades += kBuys;
    ASSERT_FALSE(HasFailure()) << network->logs();
    // The books: the sellers hold the price of every trade, the buyer paid
    // price and fee for each, nothing stays blocked.
    ASSERT_TRUE(settled(trades)) << network->logs();
    auto b = network->account(network->buyer().account);
    EXPECT_EQ(b.BlockedAmount, 0);
    EXPECT_EQ(b.AvailableAmount, amount("BTC 1") - trades * (amount(kSellPrice) + amount(TradeNetwork::kFee)));
    for (size_t s = 0; s < network->sellerCount(); ++s) {
      auto account = network->account(network->seller(s).account);
      EXPECT_EQ(account.BlockedAmount, 0) << "seller " << s;
      EXPECT_GT(account.AvailableAmount, 0) << "seller " << s << " sold nothing";
    }
    idle.push_back(idleBuyer(startTasks));
  }

  std::cout << "buyer at start: " << atStart << "\n";
  for (size_t i = 0; i < idle.size(); ++i) {
    const Idle& f = idle[i];
    std::cout << (i == 0 ? std::string("before the load") : "after round " + std::to_string(i - 1)) << ": "
              << f.process << " (" << f.marketConnections << " to the market), " << f.node.tasks << " tasks, store "
              << f.node.storeUsed << " bytes, " << f.node.storeHandles << " handles, " << f.node.activities
              << " activities listed\n";
  }
  const int64_t allowedKiB[] = {64 << 10, 24 << 10};
  for (size_t i = 1; i < idle.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i - 1));
    const Idle &was = idle[i - 1], &is = idle[i];
    EXPECT_EQ(is.node.storeHandles, 0) << "store handles left open";
    EXPECT_EQ(is.process.threads, was.process.threads);
    // Beyond the connections the node keeps idle for reuse with the market
    // (at most 16), no descriptor stays open.
    EXPECT_EQ(is.process.fds - is.marketConnections, was.process.fds - was.marketConnections);
    EXPECT_LE(is.marketConnections, 16);
    const int64_t cachedKiB = (is.node.storeUsed - was.node.storeUsed) / 1024;
    if (kMemoryMeasured) {
      EXPECT_LE(is.process.rssKiB, was.process.rssKiB + cachedKiB + allowedKiB[i - 1])
          << "the store's cache grew by " << cachedKiB << " KiB";
    }
  }
}

}  // namespace
}  // namespace fenwox::tests::trade
