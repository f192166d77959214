// Remote trades of the buyer node with sellers that are not nodes like it
// (market_seller.h: real market participants with the protocol's test
// receiver): a legacy seller, a seller without gzip and one without chunked
// transfers. The result is checked byte for byte, the conversation the
// seller saw, and the market's books afterwards.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/money/money.h"
#include "market_seller.h"
#include "testing/file.h"
#include "trade_network.h"

namespace fenwox::tests::trade {
namespace {

using client::testing::TestSeller;

// Every key once, in the order of its first position.
std::vector<oxel::SKey> firstOccurrences(const std::vector<oxel::remotesync::ChunkInfo>& chunks) {
  std::vector<oxel::SKey> keys;
  std::set<oxel::SKey> seen;
  for (const auto& c : chunks) {
    if (c.Size > 0 && seen.insert(c.Key).second) keys.push_back(c.Key);
  }
  return keys;
}

TEST(SellerKindsProcessTest, LegacyUncompressedAndPlainSellersTradeWithTheBooksRight) {
  if (fenwox::testing::run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
  std::unique_ptr<TradeNetwork> network;
  try {
    network = std::make_unique<TradeNetwork>(TradeNetworkOptions{.sellers = 0, .marketArgs = {}, .nodeArgs = {}});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  struct Case {
    const char* name;
    const char* capabilities;
    bool chunked, legacy, gzip;
  };
  const Case cases[] = {
      {"legacy", R"({"Adler32Chunking": true, "GZIPCompression": true})", true, true, true},
      {"without gzip", R"({"Adler32Chunking": true, "SyncInfo": true})", true, false, false},
      {"without chunking", R"({"GZIPCompression": true, "SyncInfo": true})", false, false, false},
  };
  int64_t spent = 0;
  char keyByte = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSeller receiver;
    receiver.capabilities = c.capabilities;
    receiver.buyerAddress = network->buyer().account;
    MarketSeller seller(url(network->marketPort(), "/"), keyByte++);
    seller.serve(receiver);
    ASSERT_NO_FATAL_FAILURE(seller.offer("echo", "BTC 0.001", receiver.url()));

    std::string work = randomWork(2 << 20, static_cast<unsigned>(keyByte));
    std::string workFile = network->dir() + "/work.bin", resultFile = network->dir() + "/result.bin";
    std::ofstream(workFile, std::ios::binary) << work;
    ASSERT_EQ(network->buy("echo", "BTC+0.002", workFile, resultFile), "200") << network->logs();
    EXPECT_TRUE(fenwox::testing::readFile(resultFile) == work) << "the decrypted echo, byte for byte";

    // The conversation the seller saw.
    std::vector<std::string> parts;
    std::set<std::string> encodings;
    for (const auto& s : receiver.seen()) {
      if (s.request == 2 || s.request == 3 || s.request == 4) encodings.insert(s.contentEncoding);
      for (const auto& p : s.parts) parts.push_back(p);
    }
    if (!c.chunked) {
      EXPECT_EQ(parts, (std::vector<std::string>{"work/workfile.bin", "buyersecret/"}));
      EXPECT_EQ(encodings, std::set<std::string>{""}) << "the plain request is never compressed";
    } else {
      EXPECT_EQ(parts, (std::vector<std::string>{c.legacy ? "a32chunks/a32chunks.bin" : "syncinfojson/syncinfo.json",
                                                 "buyersecret/", "chunkdata/chunkdata.bin"}));
      EXPECT_EQ(encodings, std::set<std::string>{c.gzip ? "gzip" : ""});
      auto list = receiver.syncInfo();
      ASSERT_TRUE(list);
      EXPECT_EQ(list->Perm.size(), c.legacy ? 1u : 256u);
      if (c.legacy) {
        EXPECT_EQ(receiver.sentChunks(), firstOccurrences(list->Chunks)) << "a legacy seller gets the natural order";
      } else {
        EXPECT_NE(receiver.sentChunks(), firstOccurrences(list->Chunks)) << "the chunks travel shuffled";
      }
    }
    EXPECT_EQ(receiver.requests(6), 1) << "one receipt";

    // The books once the market retired the finished transaction: the
    // seller has its price, the buyer paid price and fee, nothing is blocked.
    spent += moneyAmount("BTC 0.001") + moneyAmount(TradeNetwork::kFee);
    EXPECT_TRUE(eventuallyBooked([&] {
      return network->account(seller.account()).AvailableAmount == moneyAmount("BTC 0.001") &&
             network->account(network->buyer().account).BlockedAmount == 0;
    })) << network->logs();
    auto b = network->account(network->buyer().account), s = network->account(seller.account());
    EXPECT_EQ(s.AvailableAmount, moneyAmount("BTC 0.001"));
    EXPECT_EQ(s.BlockedAmount, 0);
    EXPECT_EQ(b.AvailableAmount, moneyAmount("BTC 1") - spent);
    EXPECT_EQ(b.BlockedAmount, 0);
  }
}

// A seller whose worker URL is the buyer's own UI with an action in its
// query: the buyer node sends nothing there (the URL is no receiver's, and
// the node's own ports are refused besides), so the page never grants the
// mandate the URL asks for, and the buy reports the refusal.
TEST(SellerKindsProcessTest, WorkerUrlOfTheBuyersOwnUiIsRefused) {
  if (fenwox::testing::run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
  std::unique_ptr<TradeNetwork> network;
  try {
    network = std::make_unique<TradeNetwork>(TradeNetworkOptions{.sellers = 0, .marketArgs = {}, .nodeArgs = {}});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const uint16_t ui = network->buyer().port;
  MarketSeller seller(url(network->marketPort(), "/"), 1);
  const std::string grant =
      "/?action=permit&type=SELL&articleid=hostile&price=BTC+1&tradesleft=5&usetradesleft=on&validminutes=10";
  ASSERT_NO_FATAL_FAILURE(seller.offer("echo", "BTC 0.001", url(ui, grant)));
  std::string workFile = network->dir() + "/work.bin", resultFile = network->dir() + "/result.bin";
  std::ofstream(workFile, std::ios::binary) << randomWork(1 << 20, 4);
  std::thread buy([&] { (void)network->buy("echo", "BTC+0.002", workFile, resultFile); });
  auto& buyer = *network->buyer().process;
  const std::string refusal = "Transaction names no usable worker URL: worker URL didn't match name convention: " +
                              url(ui, grant);
  bool refused = buyer.waitFor(refusal, std::chrono::seconds(30));
  EXPECT_TRUE(refused) << network->logs();
  auto [status, mandates] = curl({url(ui, "/mandates")});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(mandates, "[]\n") << "the buyer's UI granted what the seller asked for";
  // The buy would wait for the market to retire the transaction.
  buyer.kill();
  buy.join();
}

}  // namespace
}  // namespace fenwox::tests::trade
