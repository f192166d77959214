// Nodes killed in the middle of remote trades (SIGKILL, see trade_network.h):
// the other side ends with a clear error once the market retires the
// transaction, the money comes back, nothing stays blocked, and the
// survivors go on trading. The market's phase grants are short, so that a
// transaction left behind is retired within seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/signal.h"
#include "net/server.h"
#include "testing/file.h"
#include "testing/gunzip.h"
#include "trade_network.h"

namespace fenwox::tests::trade {
namespace {

using fenwox::testing::readFile;

// 8 s from the match to establish, then 3 s for the transmission and 3 s for the work.
const std::vector<std::string> kShortPhases = {"-tx-deadline", "8s", "-transmit-time", "3s", "-work-time", "3s"};

class FaultProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fenwox::testing::run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
  }

  // Starts the network; false (with a failure) if it does not come up.
  bool start(int sellers) {
    try {
      network = std::make_unique<TradeNetwork>(TradeNetworkOptions{.sellers = sellers, .marketArgs = kShortPhases, .nodeArgs = {}});
      return true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return false;
    }
  }

  std::string writeWork(const std::string& work, const std::string& name) {
    std::string file = network->dir() + "/" + name;
    std::ofstream(file, std::ios::binary) << work;
    return file;
  }

  std::unique_ptr<TradeNetwork> network;
};

// The seller node dies while the chunk list is on its way: the buy fails
// with the transmission error and the retired transaction, the buyer's
// money comes back, and the buyer's next buy of the same work, now with the
// other seller, completes (its tokens were given back).
TEST_F(FaultProcessTest, SellerKilledDuringTransmission) {
  if (!start(2)) return;
  try {
    network->startExampleWorker("gzip", 0);
    network->startExampleWorker("gzip", 1);
    network->grantMandate(network->seller(0), "SELL", "gzip", "BTC+0.001", 5);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::string work = randomWork(8 << 20, 5);
  std::string workFile = writeWork(work, "work.bin"), answerFile = network->dir() + "/answer.bin";
  std::string status;
  std::thread buy([&] { status = network->buy("gzip", "BTC+0.002", workFile, answerFile); });
  EXPECT_TRUE(network->buyer().process->waitFor("Sending work sync info to seller", std::chrono::seconds(60)))
      << network->logs();
  network->seller(0).process->kill();
  buy.join();

  EXPECT_EQ(status, "500");
  std::string answer = readFile(answerFile);
  EXPECT_EQ(answer.rfind("Error awaiting UNVERIFIED phase: Transaction no longer active. Additionally: "
                         "Error transmitting work and receiving encrypted result: ",
                         0),
            0u)
      << answer;
  auto b = network->account(network->buyer().account);
  EXPECT_EQ(b.AvailableAmount, moneyAmount("BTC 1"));
  EXPECT_EQ(b.BlockedAmount, 0);
  EXPECT_EQ(network->account(network->seller(0).account).AvailableAmount, 0);

  try {
    network->grantMandate(network->seller(1), "SELL", "gzip", "BTC+0.001", 5);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::string resultFile = network->dir() + "/result.bin";
  ASSERT_EQ(network->buy("gzip", "BTC+0.002", workFile, resultFile), "200") << network->logs();
  EXPECT_TRUE(fenwox::testing::gunzip(readFile(resultFile)) == work);
  EXPECT_TRUE(eventuallyBooked([&] {
    return network->account(network->seller(1).account).AvailableAmount == moneyAmount("BTC 0.001");
  }));
  b = network->account(network->buyer().account);
  EXPECT_EQ(b.AvailableAmount, moneyAmount("BTC 1") - moneyAmount("BTC 0.001") - moneyAmount(TradeNetwork::kFee));
  EXPECT_EQ(b.BlockedAmount, 0);
}

// The buyer node dies once its work has reached the seller's worker: the
// sell ends when the market retires the transaction, the buyer's money
// comes back, and the same worker takes the next sell, which a second buyer
// node buys. The node waits 20 s after a failed sell before it offers the
// worker again.
TEST_F(FaultProcessTest, BuyerKilledAfterTheWorkWasSent) {
  if (!start(1)) return;
  std::atomic<int> pushes{0};
  base::Signal firstPushed, release;
  net::Server echo([&](net::ResponseWriter& w, net::Request& r) {
    auto work = base::readAll(*r.body);
    if (++pushes == 1) {
      firstPushed.fire();
      (void)release.waitFor(std::chrono::seconds(60));
    }
    (void)base::writeString(w, work ? *work : std::string());
  });
  ASSERT_TRUE(echo.listen("127.0.0.1", 0));
  echo.start();
  const std::string pushURL = "http://" + echo.address() + "/";
  NodeProcess* secondBuyer = nullptr;
  try {
    network->registerWorker("echo", "echo", pushURL);
    network->grantMandate(network->seller(), "SELL", "echo", "BTC+0.001", 5);
    secondBuyer = &network->addBuyer();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::string first = randomWork(1 << 20, 6);
  std::string firstFile = writeWork(first, "first.bin");
  std::thread buy([&] { (void)network->buy("echo", "BTC+0.002", firstFile, network->dir() + "/lost.bin"); });
  EXPECT_TRUE(firstPushed.waitFor(std::chrono::seconds(60))) << network->logs();
  network->buyer().process->kill();
  buy.join();
  release.fire();

  // The seller's sell ends with the retired transaction.
  EXPECT_TRUE(network->seller().process->waitFor("Sell ended unexpectedly in phase WORKING", std::chrono::seconds(60)))
      << network->logs();
  auto b = network->account(network->buyer().account);
  EXPECT_EQ(b.AvailableAmount, moneyAmount("BTC 1"));
  EXPECT_EQ(b.BlockedAmount, 0);
  EXPECT_EQ(network->account(network->seller().account).AvailableAmount, 0);

  // The worker answered, so it registers as idle again; after the node's
  // delay its next sell is offered, and the second buyer's buy takes it.
  try {
    network->registerWorker("echo", "echo", pushURL);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  ASSERT_TRUE(network->seller().process->waitForCount("Got bid id: ", 2, std::chrono::seconds(60))) << network->logs();
  std::string second = randomWork(1 << 20, 7);
  std::string secondFile = writeWork(second, "second.bin"), resultFile = network->dir() + "/result.bin";
  ASSERT_EQ(network->buyAt(*secondBuyer, "echo", "BTC+0.002", secondFile, resultFile), "200") << network->logs();
  EXPECT_TRUE(readFile(resultFile) == second) << "the echo, byte for byte";
  EXPECT_EQ(pushes.load(), 2);
  EXPECT_TRUE(eventuallyBooked([&] {
    return network->account(network->seller().account).AvailableAmount == moneyAmount("BTC 0.001") &&
           network->account(secondBuyer->account).BlockedAmount == 0;
  })) << network->logs();
  auto b2 = network->account(secondBuyer->account);
  EXPECT_EQ(b2.AvailableAmount, moneyAmount("BTC 1") - moneyAmount("BTC 0.001") - moneyAmount(TradeNetwork::kFee));
  b = network->account(network->buyer().account);
  EXPECT_EQ(b.AvailableAmount, moneyAmount("BTC 1")) << "the killed buyer paid nothing";
  EXPECT_EQ(b.BlockedAmount, 0);
}

}  // namespace
}  // namespace fenwox::tests::trade
