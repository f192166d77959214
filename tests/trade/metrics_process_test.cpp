// /metrics of real nodes after real trades (see trade_network.h): remote
// buys through the market in plain and chunked form, a local trade inside
// the buyer node, and the loopback-only rule on a node whose internal port
// is bound to a non-loopback interface.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <thread>

#include "client/cmd/fenwox-client/web/testing/test_support.h"
#include "metrics/scrape.h"
#include "selling_gzip_test.h"
#include "testing/file.h"
#include "testing/gunzip.h"
#include "trade_network.h"

namespace fenwox::tests::trade {
namespace {

using fenwox::testing::gunzip;
using fenwox::testing::readFile;
using metrics::sampleValue;


std::string trades(const char* outcome, const char* type, const char* mode) {
  return fmt::format("fenwox_trades_{}_total{{type=\"{}\",mode=\"{}\"}}", outcome, type, mode);
}
std::string bytes(const char* direction, const char* mode) {
  return fmt::format("fenwox_work_bytes_{}_total{{mode=\"{}\"}}", direction, mode);
}

// Every trade and byte counter of a scrape, by series (-1 where missing).
std::map<std::string, int64_t> counters(const std::string& text) {
  std::map<std::string, int64_t> out;
  for (const char* outcome : {"started", "succeeded", "failed"}) {
    for (const char* type : {"buy", "sell"}) {
      for (const char* mode : {"local", "remote"}) out[trades(outcome, type, mode)] = -1;
    }
  }
  for (const char* direction : {"sent", "received"}) {
    for (const char* mode : {"plain", "chunked", "assistive"}) out[bytes(direction, mode)] = -1;
  }
  for (auto& [series, value] : out) value = sampleValue(text, series).value_or(-1);
  return out;
}

// `series` set to the given values, every other counter 0.
std::map<std::string, int64_t> only(const std::map<std::string, int64_t>& values) {
  std::map<std::string, int64_t> out = counters("");
  for (auto& [series, value] : out) value = values.contains(series) ? values.at(series) : 0;
  return out;
}

std::string describe(const std::map<std::string, int64_t>& m) {
  std::string s;
  for (const auto& [series, value] : m) s += fmt::format("{} {}\n", series, value);
  return s;
}

class MetricsProcessTest : public SellingGzipTest {
 protected:
  // The node's /metrics; checks status and Content-Type.
  std::string scrape(const NodeProcess& node) {
    std::string file = network->dir() + "/metrics.txt";
    auto [status, out] = curl({"-o", file, "-w", "%{http_code} %{content_type}", url(node.port, "/metrics")});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "200 text/plain; version=0.0.4; charset=utf-8");
    return readFile(file);
  }

  // Waits until the node's counters are `want`; false after 20 s.
  bool countsBecome(const NodeProcess& node, const std::map<std::string, int64_t>& want) {
    std::map<std::string, int64_t> got;
    for (int i = 0; i < 100; ++i) {
      if ((got = counters(scrape(node))) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "counters:\n" << describe(got) << "wanted:\n" << describe(want);
    return false;
  }

  // Buys gzip of `work` at `node`, checks the result.
  void buy(const NodeProcess& node, const std::string& work) {
    std::string workFile = network->dir() + "/work.bin", resultFile = network->dir() + "/result.bin";
    std::ofstream(workFile, std::ios::binary) << work;
    auto [status, out] = curl({"-L", "-o", resultFile, "-w", "%{http_code}", "--data-binary", "@" + workFile,
                               url(node.port, "/buy/gzip?price=BTC+0.002")});
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(out, "200") << network->logs();
    EXPECT_TRUE(gunzip(readFile(resultFile)) == work);
  }

  // The newest buy's BytesTransferred at the buyer node.
  int64_t lastBytesTransferred() {
    auto [status, out] = curl({url(network->buyer().port, "/activities")});
    int64_t last = -1;
    boost::system::error_code ec;
    auto list = boost::json::parse(out, ec);
    EXPECT_TRUE(status == 0 && !ec && list.is_array()) << out;
    if (ec || !list.is_array()) return last;
    for (const auto& a : list.as_array()) {
      const auto& info = a.at("Info").as_object();
      if (info.at("Type").as_string() == "BUY") last = info.at("BytesTransferred").as_int64();
    }
    return last;
  }

};

// Three remote buys, one plain (10 KiB sent whole) and two chunked (the
// second a changed copy of the first, so that most chunks stay home): the
// buyer counts three remote buys and the seller three remote sells, the
// work bytes of each mode match on both sides and the buys'
// BytesTransferred; the chunks the seller held are counted as skipped. The
// seller's next sell has always started already: under its mandate it is
// cleared at once and waits for its match at the market. Then a worker at
// the buyer node sells locally to a buy there.
TEST_F(MetricsProcessTest, RemoteAndLocalTradesAreCountedExactly) {
  NodeProcess& buyer = network->buyer();
  NodeProcess& seller = network->seller();
  EXPECT_TRUE(countsBecome(buyer, only({})));
  EXPECT_TRUE(countsBecome(seller, only({{trades("started", "sell", "remote"), 1}})));

  const size_t plainSize = 10 << 10;
  buy(buyer, randomWork(plainSize, 1));
  const auto plain = static_cast<int64_t>(plainSize);
  EXPECT_EQ(lastBytesTransferred(), plain);
  EXPECT_TRUE(countsBecome(buyer, only({{trades("started", "buy", "remote"), 1},
                                        {trades("succeeded", "buy", "remote"), 1},
                                        {bytes("sent", "plain"), plain}})));
  EXPECT_TRUE(countsBecome(seller, only({{trades("started", "sell", "remote"), 2},
                                         {trades("succeeded", "sell", "remote"), 1},
                                         {bytes("received", "plain"), plain}})));
  EXPECT_EQ(sampleValue(scrape(buyer), "fenwox_chunks_skipped_total{mode=\"chunked\"}"), 0);

  std::string first = randomWork(3 << 20, 2);
  buy(buyer, first);
  int64_t chunked = lastBytesTransferred();
  EXPECT_GE(chunked, static_cast<int64_t>(first.size()) * 9 / 10);
  std::string second = first;
  for (size_t i = 0; i < 1000; ++i) second[(1 << 20) + i] ^= 0x55;
  buy(buyer, second);
  int64_t changed = lastBytesTransferred();
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, static_cast<int64_t>(second.size()) / 10);
  chunked += changed;

  std::map<std::string, int64_t> buyerWant = {{trades("started", "buy", "remote"), 3},
                                              {trades("succeeded", "buy", "remote"), 3},
                                              {bytes("sent", "plain"), plain},
                                              {bytes("sent", "chunked"), chunked}};
  std::map<std::string, int64_t> sellerWant = {{trades("started", "sell", "remote"), 4},
                                               {trades("succeeded", "sell", "remote"), 3}};
  sellerWant.insert({{bytes("received", "plain"), plain}, {bytes("received", "chunked"), chunked}});
  EXPECT_TRUE(countsBecome(buyer, only(buyerWant)));
  EXPECT_TRUE(countsBecome(seller, only(sellerWant)));
  std::string buyerText = scrape(buyer), sellerText = scrape(seller);
  // The second file's unchanged chunks (most of its 3 MiB) stayed home.
  EXPECT_GT(sampleValue(buyerText, "fenwox_chunks_skipped_total{mode=\"chunked\"}").value_or(0), 10) << buyerText;
  EXPECT_EQ(sampleValue(sellerText, "fenwox_chunks_skipped_total{mode=\"chunked\"}"), 0);
  for (const std::string* text : {&buyerText, &sellerText}) {
    EXPECT_GT(sampleValue(*text, "fenwox_store_capacity_bytes").value_or(0), 0) << *text;
    // Both stored the work or its chunks, and the results.
    EXPECT_GT(sampleValue(*text, "fenwox_store_used_bytes").value_or(0), 3 << 20) << *text;
    EXPECT_GE(sampleValue(*text, "fenwox_store_cached_bytes").value_or(-1), 0) << *text;
    EXPECT_GE(sampleValue(*text, "fenwox_open_connections{port=\"internal\"}").value_or(0), 1) << *text;
  }
  EXPECT_GE(sampleValue(sellerText, "fenwox_open_connections{port=\"external\"}").value_or(-1), 0) << sellerText;

  // A worker at the buyer node without a sell mandate: its sell waits for a
  // local match, and the next buy there is one.
  fenwox::testing::Process worker({FENWOX_WORKER_BIN, "-node", url(buyer.port, "/"), "-port", "0", "-article", "gzip",
                                   "-id", "local-worker"});
  ASSERT_TRUE(worker.waitFor("Registered with")) << worker.output();
  buy(buyer, randomWork(5000, 3));
  buyerWant.insert({{trades("started", "buy", "local"), 1},
                    {trades("succeeded", "buy", "local"), 1},
                    {trades("started", "sell", "local"), 1},
                    {trades("succeeded", "sell", "local"), 1}});
  EXPECT_TRUE(countsBecome(buyer, only(buyerWant)));
  EXPECT_TRUE(countsBecome(seller, only(sellerWant)));
}

// A node whose internal port listens on a non-loopback interface answers
// /metrics to nobody who comes from that interface.
TEST(MetricsAccessProcessTest, NonLoopbackCallerIsRefused) {
  using client::cmd::fenwox_client::web::testing::nonLoopbackAddress;
  using client::cmd::fenwox_client::web::testing::request;
  std::string address = nonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  fenwox::testing::TempDir dir("metrics-access");
  uint16_t port = fenwox::testing::freePort();
  fenwox::testing::Process node({FENWOX_NODE_BIN, "-datadir", dir.path() + "/node", "-intiface", address, "-intport",
                                 std::to_string(port), "-fenwoxurl", "http://127.0.0.1:1/"},
                                {"HOME=" + dir.path()});
  ASSERT_TRUE(node.waitFor("Limiting to ")) << node.output();
  client::cmd::fenwox_client::web::testing::RawResponse r;
  for (int i = 0; i < 100 && r.status == 0; ++i) {
    r = request(address, port, "GET", "/metrics", "", "", address);
    if (r.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r.status, 403) << node.output();
  EXPECT_TRUE(r.body.starts_with("Access only allowed from loopback interface, not from " + address + ":")) << r.body;
  EXPECT_EQ(request(address, port, "GET", "/version", "", "", address).status, 200);  // the port itself answers
}

}  // namespace
}  // namespace fenwox::tests::trade
