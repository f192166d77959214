// One buyer node, two seller nodes of the same article given the same work:
// while the first seller still works on it, the buyer grants the second
// one a ticket of the first, the second copies chunks from the first, and
// the buyer sends the second only the chunks it still lacks.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "base/signal.h"
#include "net/server.h"
#include "testing/file.h"
#include "trade_network.h"

namespace fenwox::tests::trade {
namespace {

using fenwox::testing::readFile;

// A worker program answering each push with the work itself; `hold` keeps
// the answer back until released.
class EchoWorker {
 public:
  explicit EchoWorker(bool hold)
      : hold_(hold), server_([this](net::ResponseWriter& w, net::Request& r) {
          auto work = base::readAll(*r.body);
          pushed.fire();
          if (hold_) (void)release.waitFor(std::chrono::seconds(120));
          (void)base::writeString(w, work ? *work : std::string());
        }) {
    if (!server_.listen("127.0.0.1", 0)) throw std::runtime_error("the worker cannot listen");
    server_.start();
  }
  std::string pushURL() const { return "http://" + server_.address() + "/"; }

  base::Signal pushed, release;

 private:
  const bool hold_;
  net::Server server_;
};

// The buy reports at the buyer (their /activities entries), by key.
std::map<int64_t, boost::json::object> buys(TradeNetwork& network) {
  std::map<int64_t, boost::json::object> out;
  auto [status, text] = curl({url(network.buyer().port, "/activities")});
  boost::system::error_code ec;
  auto list = boost::json::parse(text, ec);
  if (status != 0 || ec || !list.is_array()) return out;
  for (const auto& a : list.as_array()) {
    const auto& info = a.at("Info").as_object();
    if (info.at("Type").as_string() == "BUY") out[a.at("Key").as_int64()] = info;
  }
  return out;
}

TEST(AssistProcessTest, SecondSellerCopiesChunksFromTheFirstThroughATicket) {
  if (fenwox::testing::run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
  std::unique_ptr<TradeNetwork> network;
  EchoWorker first(true), second(false);
  try {
    network = std::make_unique<TradeNetwork>(TradeNetworkOptions{.sellers = 2, .marketArgs = {}, .nodeArgs = {}});
    network->registerWorker("echo", "copy", first.pushURL(), 0);
    network->registerWorker("echo", "copy", second.pushURL(), 1);
    // Only the first seller sells at first: the first buy goes to it.
    network->grantMandate(network->seller(0), "SELL", "copy", "BTC+0.001", 1);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const std::string work = randomWork(32 << 20, 9);
  std::string workFile = network->dir() + "/work.bin";
  std::ofstream(workFile, std::ios::binary) << work;
  std::string firstStatus;
  std::thread firstBuy([&] {
    firstStatus = network->buy("copy", "BTC+0.002", workFile, network->dir() + "/first.bin");
  });
  // The first seller holds the whole work in its worker; its tickets wait
  // at the buyer. Now the second seller sells too, and gets the second buy.
  ASSERT_TRUE(first.pushed.waitFor(std::chrono::seconds(60))) << network->logs();
  try {
    network->grantMandate(network->seller(1), "SELL", "copy", "BTC+0.001", 1);
  } catch (const std::exception& e) {
    first.release.fire();
    firstBuy.join();
    FAIL() << e.what();
  }
  std::string secondStatus = network->buy("copy", "BTC+0.002", workFile, network->dir() + "/second.bin");
  first.release.fire();
  firstBuy.join();

  ASSERT_EQ(firstStatus, "200") << network->logs();
  ASSERT_EQ(secondStatus, "200") << network->logs();
  EXPECT_TRUE(readFile(network->dir() + "/first.bin") == work);
  EXPECT_TRUE(readFile(network->dir() + "/second.bin") == work);

  // The ticket went from the first seller through the buyer to the second,
  // which copied from the first without a failure.
  std::string buyerLog = network->buyer().process->output();
  EXPECT_NE(buyerLog.find("Sent assistive download ticket: "), std::string::npos) << buyerLog;
  EXPECT_TRUE(network->seller(1).process->waitFor("Starting assistive download from: ")) << network->logs();
  EXPECT_TRUE(network->seller(1).process->waitFor("Assistive download returned: <nil>")) << network->logs();

  // The first seller got everything from the buyer; the second only what
  // it had not copied from the first by the time it wished it.
  auto reports = buys(*network);
  ASSERT_EQ(reports.size(), 2u);
  int64_t toFirst = reports.begin()->second.at("BytesToTransfer").as_int64();
  int64_t toSecond = reports.rbegin()->second.at("BytesToTransfer").as_int64();
  EXPECT_GE(toFirst, static_cast<int64_t>(work.size()) * 9 / 10);
  EXPECT_LT(toSecond, static_cast<int64_t>(work.size()) * 9 / 10) << toSecond << " of " << work.size() << " bytes";
  std::fprintf(stderr, "bytes sent: %lld to the first seller, %lld to the second, of %zu\n",
               static_cast<long long>(toFirst), static_cast<long long>(toSecond), work.size());

  // The books: each seller has its price, the buyer paid two prices and fees.
  EXPECT_TRUE(eventuallyBooked([&] {
    return network->account(network->seller(0).account).AvailableAmount == moneyAmount("BTC 0.001") &&
           network->account(network->seller(1).account).AvailableAmount == moneyAmount("BTC 0.001") &&
           network->account(network->buyer().account).BlockedAmount == 0;
  })) << network->logs();
  auto b = network->account(network->buyer().account);
  EXPECT_EQ(b.AvailableAmount, moneyAmount("BTC 1") - 2 * (moneyAmount("BTC 0.001") + moneyAmount(TradeNetwork::kFee)));
  EXPECT_EQ(b.BlockedAmount, 0);
}

}  // namespace
}  // namespace fenwox::tests::trade
