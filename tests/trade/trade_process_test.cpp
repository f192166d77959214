// Remote trades between real processes (see trade_network.h): the result is
// checked byte for byte and the market's books afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "common/money/money.h"
#include "net/reply.h"
#include "net/server.h"
#include "testing/file.h"
#include "testing/gunzip.h"
#include "selling_gzip_test.h"
#include "trade_network.h"

namespace fenwox::tests::trade {
namespace {

using fenwox::testing::gunzip;
using fenwox::testing::readFile;

class TradeProcessTest : public SellingGzipTest {
 protected:
  void SetUp() override {
    SellingGzipTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(network->seller().account, network->buyer().account);
  }

  // Buys `article` for `work`; the answer's body (the result on success).
  std::string buy(const std::string& work, const std::string& price, const std::string& article = "gzip",
                  const std::string& expectedStatus = "200") {
    std::string workFile = network->dir() + "/work.bin", resultFile = network->dir() + "/result.bin";
    std::ofstream(workFile, std::ios::binary) << work;
    EXPECT_EQ(network->buy(article, price, workFile, resultFile), expectedStatus) << network->logs();
    return readFile(resultFile);
  }

  // Waits until the seller holds `paid` and the buyer has nothing blocked
  // (the market retired every transaction); false after 20 s.
  bool settled(int64_t paid) {
    for (int i = 0; i < 100; ++i) {
      if (network->account(network->buyer().account).BlockedAmount == 0 &&
          network->account(network->seller().account).AvailableAmount == paid) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // The newest buy's report at the buyer node (its /activities entry).
  boost::json::object lastBuy() {
    auto [status, out] = curl({url(network->buyer().port, "/activities")});
    boost::json::object last;
    boost::system::error_code ec;
    auto list = boost::json::parse(out, ec);
    if (status != 0 || ec || !list.is_array()) {
      ADD_FAILURE() << out;
      return last;
    }
    for (const auto& a : list.as_array()) {
      const auto& info = a.at("Info").as_object();
      if (info.at("Type").as_string() == "BUY") last = info;
    }
    return last;
  }

};

// Work small enough to be stored whole goes in one request; larger work
// goes as a chunk list and the chunks the seller wishes. Each buy pays the
// sell's price (BTC 0.001) plus the market's fee (BTC 0.0001); the rest of
// the buyer's bid (BTC 0.002) comes back.
TEST_F(TradeProcessTest, PlainAndChunkedWorkTradeThroughTheMarket) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {{"plain", 10 << 10}, {"chunked", 3 << 20}};
  int64_t paid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string work = randomWork(c.size, static_cast<unsigned>(c.size));
    std::string result = buy(work, "BTC+0.002");
    EXPECT_TRUE(gunzip(result) == work) << result.size() << " bytes";
    paid += moneyAmount("BTC 0.001");
    ASSERT_TRUE(settled(paid));
    auto b = network->account(network->buyer().account), s = network->account(network->seller().account);
    EXPECT_EQ(s.AvailableAmount, paid);
    EXPECT_EQ(s.BlockedAmount, 0);
    EXPECT_EQ(b.AvailableAmount, moneyAmount("BTC 1") - paid - paid / 10);
    EXPECT_EQ(b.BlockedAmount, 0);
  }
}

// A second version of a file whose chunks the seller holds from the first
// trade: only the changed chunks travel, and the buy's report says how many
// bytes that was. The buys run under a buy mandate.
TEST_F(TradeProcessTest, OnlyMissingChunksTravel) {
  network->grantMandate(network->buyer(), "BUY", "gzip", "BTC+0.002", 2);
  std::string first = randomWork(4 << 20, 7);
  EXPECT_TRUE(gunzip(buy(first, "")) == first);
  EXPECT_GE(lastBuy().at("BytesToTransfer").as_int64(), static_cast<int64_t>(first.size()) * 9 / 10);

  std::string second = first;
  for (size_t i = 0; i < 1000; ++i) second[(2 << 20) + i] ^= 0x55;  // one region changed
  EXPECT_TRUE(gunzip(buy(second, "")) == second);
  int64_t sent = lastBuy().at("BytesToTransfer").as_int64();
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int64_t>(second.size()) / 10) << sent << " bytes sent";
}

// Once the market retired a rejected transaction: the buyer has its money
// back and the seller got nothing.
void expectMoneyBack(TradeNetwork& network) {
  for (int i = 0; i < 100 && network.account(network.buyer().account).BlockedAmount != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto b = network.account(network.buyer().account), s = network.account(network.seller().account);
  EXPECT_EQ(b.AvailableAmount, moneyAmount("BTC 1"));
  EXPECT_EQ(b.BlockedAmount, 0);
  EXPECT_EQ(s.AvailableAmount, 0);
  EXPECT_TRUE(network.seller().process->waitFor("Rejecting work because of error"));
}

// A worker that fails the work: the sell rejects it, the buy fails with the
// seller's answer, and the buyer's money comes back once the market retires
// the disputed transaction.
TEST_F(TradeProcessTest, FailingWorkerGivesTheMoneyBack) {
  net::Server failing([](net::ResponseWriter& w, net::Request& r) {
    (void)base::readAll(*r.body);
    net::writeError(w, "out of order", 404);
  });
  ASSERT_TRUE(failing.listen("127.0.0.1", 0));
  failing.start();
  try {
    network->registerWorker("broken", "broken", "http://" + failing.address() + "/");
    network->grantMandate(network->seller(), "SELL", "broken", "BTC+0.001", 1);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::string answer = buy("work for a broken worker", "BTC+0.002", "broken", "500");
  EXPECT_NE(answer.find("Worker returned status: 404 Not Found"), std::string::npos) << answer;
  expectMoneyBack(*network);
}

// A worker process killed while it works: the push fails, the sell rejects
// the work, the buy fails with a clear error and the money comes back.
TEST_F(TradeProcessTest, WorkerDyingDuringTheWorkGivesTheMoneyBack) {
  if (fenwox::testing::run({"python3", "--version"}).first != 0) GTEST_SKIP() << "python3 is not installed";
  uint16_t port = fenwox::testing::freePort();
  // Accepts one push, reads some of it, says so and waits to be killed.
  const std::string script =
      "import socket,sys,time\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(4); print('listening', flush=True)\n"
      "c,_=s.accept(); c.recv(65536); print('working', flush=True); time.sleep(60)\n";
  fenwox::testing::Process worker({"python3", "-c", script, std::to_string(port)});
  ASSERT_TRUE(worker.waitFor("listening")) << worker.output();
  try {
    network->registerWorker("mortal", "mortal", url(port, "/"));
    network->grantMandate(network->seller(), "SELL", "mortal", "BTC+0.001", 1);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::string answer;
  std::thread buyer([&] { answer = buy("work for a mortal worker", "BTC+0.002", "mortal", "500"); });
  EXPECT_TRUE(worker.waitFor("working")) << worker.output();
  worker.kill();
  buyer.join();
  // The market moved the rejected transaction out of the allowed phases;
  // the seller's answer names the failed push.
  EXPECT_NE(answer.find("Error awaiting UNVERIFIED phase: Transaction in unexpected state."), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("Seller returned bad status '500 Internal Server Error'"), std::string::npos) << answer;
  expectMoneyBack(*network);
}

// The market goes away for 10 s while the seller's worker computes: both
// nodes keep polling through the errors, and once the market is back on
// the same database the trade completes and the books balance.
TEST_F(TradeProcessTest, TradeOutlastsAMarketOutage) {
  std::atomic<bool> pushed{false};
  net::Server slowEcho([&](net::ResponseWriter& w, net::Request& r) {
    auto work = base::readAll(*r.body);
    pushed = true;
    std::this_thread::sleep_for(std::chrono::seconds(14));
    (void)base::writeString(w, work ? *work : std::string());
  });
  ASSERT_TRUE(slowEcho.listen("127.0.0.1", 0));
  slowEcho.start();
  try {
    network->registerWorker("slow", "slow", "http://" + slowEcho.address() + "/");
    network->grantMandate(network->seller(), "SELL", "slow", "BTC+0.001", 1);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::string work = randomWork(1 << 20, 11);
  std::string result;
  std::thread buyer([&] { result = buy(work, "BTC+0.002", "slow"); });
  for (int i = 0; i < 300 && !pushed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(pushed.load()) << network->logs();
  network->restartMarket(std::chrono::seconds(10));
  buyer.join();
  EXPECT_TRUE(result == work) << result.size() << " bytes\n" << network->logs();
  EXPECT_TRUE(network->buyer().process->waitFor("Error polling transaction: "));
  ASSERT_TRUE(settled(moneyAmount("BTC 0.001")));
  EXPECT_EQ(network->account(network->buyer().account).AvailableAmount, moneyAmount("BTC 0.9989"));
}

}  // namespace
}  // namespace fenwox::tests::trade
