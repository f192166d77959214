// A remote trade between real processes: fenwox-market, a seller node with
// an external port and the example worker, and a buyer node, each node with
// its own -datadir. The buy goes through the market; the result is checked
// byte for byte and the market's books afterwards.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "common/fenwox/account.h"
#include "common/money/money.h"
#include "net/reply.h"
#include "net/server.h"
#include "testing/file.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fenwox::tests::trade {
namespace {

using fenwox::testing::freePort;
using fenwox::testing::Process;
using fenwox::testing::readFile;
using fenwox::testing::run;

std::string gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<corrupt gzip>";
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
  return s;
}

std::string url(uint16_t port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// The value after `prefix` on the first output line that has it.
std::string lineValue(const std::string& output, const std::string& prefix) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(prefix + "(\\S+)"))) return "";
  return m[1];
}

common::money::Money money(const std::string& text) {
  auto m = common::money::ParseMoney(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : common::money::Money{};
}

// The market and the two nodes of one test, in one scratch folder.
class TradeSetup {
 public:
  static constexpr const char* kFee = "BTC 0.0001";

  TradeSetup() : dir_("trade-process"), marketPort_(freePort()) {
    market_ = std::make_unique<Process>(std::vector<std::string>{
        FENWOX_MARKET_BIN, "-listen", "127.0.0.1:" + std::to_string(marketPort_), "-db", dir_.path() + "/market.db",
        "-keyfile", dir_.path() + "/trusted.wif", "-fee", kFee});
    EXPECT_TRUE(market_->waitFor("Listening on")) << market_->output();
    trusted_ = lineValue(market_->output(), "Trusted account: ");
  }

  // Starts a node in its own data folder; with an external port when `seller`.
  std::unique_ptr<Process> startNode(const std::string& name, uint16_t intport, bool seller) {
    std::vector<std::string> argv = {FENWOX_NODE_BIN,
                                     "-datadir",
                                     dir_.path() + "/" + name,
                                     "-intport",
                                     std::to_string(intport),
                                     "-fenwoxurl",
                                     url(marketPort_, "/"),
                                     "-trusted-account",
                                     trusted_};
    if (seller) argv.insert(argv.end(), {"-extport", std::to_string(freePort()), "-extaddr", "127.0.0.1"});
    auto p = std::make_unique<Process>(argv, std::vector<std::string>{"HOME=" + dir_.path()});
    EXPECT_TRUE(p->waitFor("Limiting to ")) << p->output();
    return p;
  }

  // Books `amount` for `account` with the market's deposit command.
  void deposit(const std::string& account, const std::string& amount, const std::string& id) {
    auto [status, out] = run({FENWOX_MARKET_BIN, "-db", dir_.path() + "/market.db", "-keyfile",
                              dir_.path() + "/trusted.wif", "deposit", account, amount, id});
    EXPECT_EQ(status, 0) << out;
  }

  // The market's view of an account.
  common::fenwox::ParticipantAccount account(const std::string& address) {
    auto [status, out] = run({"curl", "-sS", "-H", "Accept: application/json", url(marketPort_, "/account/" + address)});
    common::fenwox::ParticipantAccount a;
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(a.UnmarshalJSON(out)) << out;
    return a;
  }

  const std::string& dir() const { return dir_.path(); }
  const std::string& trusted() const { return trusted_; }

 private:
  fenwox::testing::TempDir dir_;
  uint16_t marketPort_;
  std::unique_ptr<Process> market_;
  std::string trusted_;
};

// A POST with curl; its exit status and the output (the answer's header with -D).
std::pair<int, std::string> curlPost(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "120"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

class TradeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run({"curl", "--version"}).first != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_FALSE(setup.trusted().empty());
    seller = setup.startNode("seller", sellerPort, true);
    buyer = setup.startNode("buyer", buyerPort, false);
    sellerAccount = lineValue(seller->output(), "Own Fenwox account: ");
    buyerAccount = lineValue(buyer->output(), "Own Fenwox account: ");
    ASSERT_FALSE(sellerAccount.empty());
    ASSERT_NE(sellerAccount, buyerAccount);
    setup.deposit(buyerAccount, "BTC 1", "deposit-1");
    worker = std::make_unique<Process>(std::vector<std::string>{
        FENWOX_WORKER_BIN, "-node", url(sellerPort, "/"), "-port", "0", "-article", "gzip", "-id", "seller-worker"});
    ASSERT_TRUE(worker->waitFor("Registered with")) << worker->output();
    // A sell mandate at the seller: trades at BTC 0.001.
    grantMandate(sellerPort, "SELL", "BTC+0.001", 10);
  }

  // Grants a mandate through the node's UI form.
  void grantMandate(uint16_t port, const std::string& type, const std::string& price, int trades,
                    const std::string& article = "gzip") {
    auto [status, out] = curlPost({"-o", "/dev/null", "-w", "%{http_code}", "--data",
                                   "action=permit&type=" + type + "&articleid=" + article + "&price=" + price +
                                       "&tradesleft=" + std::to_string(trades) + "&usetradesleft=on&validminutes=10",
                                   url(port, "/")});
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(out, "303");
  }

  // The newest buy's report at the buyer node (the /activities entry).
  boost::json::object lastBuy() {
    auto [status, out] = run({"curl", "-sS", url(buyerPort, "/activities")});
    EXPECT_EQ(status, 0) << out;
    boost::json::object last;
    boost::system::error_code ec;
    auto list = boost::json::parse(out, ec);
    if (ec || !list.is_array()) {
      ADD_FAILURE() << out;
      return last;
    }
    for (const auto& a : list.as_array()) {
      const auto& info = a.at("Info").as_object();
      if (info.at("Type").as_string() == "BUY") last = info;
    }
    return last;
  }

  // Buys the gzip of `work` from the buyer node (at `price`, or under a
  // mandate when it is empty); the result.
  std::string buy(const std::string& work, const std::string& price, const std::string& article = "gzip",
                  const std::string& expectedStatus = "200") {
    std::string workFile = setup.dir() + "/work.bin";
    std::ofstream(workFile, std::ios::binary) << work;
    std::string resultFile = setup.dir() + "/result.bin";
    std::string path = "/buy/" + article + (price.empty() ? "" : "?price=" + price);
    auto [status, out] =
        curlPost({"-L", "-o", resultFile, "-w", "%{http_code}", "--data-binary", "@" + workFile, url(buyerPort, path)});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, expectedStatus) << "buyer:\n" << buyer->output() << "\nseller:\n" << seller->output();
    return readFile(resultFile);
  }

  // Waits until the seller holds `paid` and the buyer has nothing blocked
  // (the market retired every transaction).
  void awaitSettled(int64_t paid) {
    for (int i = 0; i < 100; ++i) {
      if (setup.account(buyerAccount).BlockedAmount == 0 && setup.account(sellerAccount).AvailableAmount == paid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  TradeSetup setup;
  uint16_t sellerPort = freePort(), buyerPort = freePort();
  std::unique_ptr<Process> seller, buyer, worker;
  std::string sellerAccount, buyerAccount;
};

// Work small enough to be stored whole goes in one request; larger work
// goes as a chunk list and the chunks the seller wishes. Each buy pays the
// sell's price (BTC 0.001) plus the market's fee (BTC 0.0001).
TEST_F(TradeProcessTest, PlainAndChunkedWorkTradeThroughTheMarket) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {{"plain", 10 << 10}, {"chunked", 3 << 20}};
  int64_t paid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string work = randomBytes(c.size, static_cast<unsigned>(c.size));
    std::string result = buy(work, "BTC+0.002");
    EXPECT_TRUE(gunzip(result) == work) << result.size() << " bytes";
    paid += money("BTC 0.001").Amount;
    // The seller is paid the sell's price; the buyer is charged price plus
    // fee (the rest of its bid comes back); nothing stays blocked.
    awaitSettled(paid);
    auto b = setup.account(buyerAccount), s = setup.account(sellerAccount);
    EXPECT_EQ(s.AvailableAmount, paid);
    EXPECT_EQ(s.BlockedAmount, 0);
    EXPECT_EQ(b.AvailableAmount, money("BTC 1").Amount - paid - paid / 10);
    EXPECT_EQ(b.BlockedAmount, 0);
  }
}

// A second version of a file whose chunks the seller holds from the first
// trade: only the changed chunks travel, and the buy's report says how many
// bytes that was. The buys run under a buy mandate.
TEST_F(TradeProcessTest, OnlyMissingChunksTravel) {
  grantMandate(buyerPort, "BUY", "BTC+0.002", 2);
  std::string first = randomBytes(4 << 20, 7);
  EXPECT_TRUE(gunzip(buy(first, "")) == first);
  EXPECT_GE(lastBuy().at("BytesToTransfer").as_int64(), static_cast<int64_t>(first.size()) * 9 / 10);

  std::string second = first;
  for (size_t i = 0; i < 1000; ++i) second[2 << 20 | i] ^= 0x55;  // one region changed
  EXPECT_TRUE(gunzip(buy(second, "")) == second);
  int64_t sent = lastBuy().at("BytesToTransfer").as_int64();
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int64_t>(second.size()) / 10) << sent << " bytes sent";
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
  auto [status, out] = curlPost({"-o", "/dev/null", "-w", "%{http_code}", "--data",
                                 "id=broken&article=broken&pushurl=http://" + failing.address() + "/",
                                 url(sellerPort, "/registerworker")});
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(out, "200");
  grantMandate(sellerPort, "SELL", "BTC+0.001", 1, "broken");

  std::string answer = buy("work for a broken worker", "BTC+0.002", "broken", "500");
  EXPECT_NE(answer.find("Worker returned status: 404 Not Found"), std::string::npos) << answer;
  for (int i = 0; i < 100 && setup.account(buyerAccount).BlockedAmount != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto b = setup.account(buyerAccount), s = setup.account(sellerAccount);
  EXPECT_EQ(b.AvailableAmount, money("BTC 1").Amount);
  EXPECT_EQ(b.BlockedAmount, 0);
  EXPECT_EQ(s.AvailableAmount, 0);
  EXPECT_TRUE(seller->waitFor("Rejecting work because of error"));
}

}  // namespace
}  // namespace fenwox::tests::trade
