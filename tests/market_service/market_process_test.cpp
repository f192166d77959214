// fenwox-market as a program: its commands and the service it runs, over
// HTTP, with a database file that outlives the process.
#include <filesystem>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/fenwox/account.h"
#include "common/fenwox/records.h"
#include "market/pg_store.h"
#include "market/test_participant.h"
#include "testing/nginx_proxy.h"
#include "testing/pg_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fenwox::market {
namespace {

namespace cf = common::fenwox;
namespace fs = std::filesystem;
using testing::Participant;
using testing::Reply;

using fenwox::testing::Process;

// Runs the program to its end: (exit status, output).
std::pair<int, std::string> run(std::vector<std::string> args) {
  args.insert(args.begin(), FENWOX_MARKET_BINARY);
  return fenwox::testing::run(args);
}

// The text after `prefix` up to the end of its line in `out`, or "".
std::string lineAfter(const std::string& out, std::string_view prefix) {
  auto p = out.find(prefix);
  if (p == std::string::npos) return "";
  p += prefix.size();
  return out.substr(p, out.find('\n', p) - p);
}

class MarketProcess : public ::testing::Test {
 protected:
  std::string db() const { return dir / "market.db"; }
  std::string keyfile() const { return dir / "keys/trusted.wif"; }

  // Starts the service; returns its base URL.
  std::string start(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{FENWOX_MARKET_BINARY, "-listen", "127.0.0.1:0", "-db", db(), "-keyfile", keyfile(),
                                  "-tx-deadline", "60s"};
    args.insert(args.end(), options.begin(), options.end());
    service = std::make_unique<Process>(args);
    EXPECT_TRUE(service->waitFor("Listening on http://")) << service->output();
    std::string out = service->output();
    trustedAccount = lineAfter(out, "Trusted account: ");
    EXPECT_FALSE(trustedAccount.empty()) << out;
    return "http://" + lineAfter(out, "Listening on http://");
  }


  // Waits (bounded) until the transaction is retired by the service's sweep.
  bool retired(Participant& p, const std::string& txId) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (p.fetch<cf::Transaction>("tx/" + txId).State == cf::TxState::RETIRED) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  fenwox::testing::TempDir dir;
  std::unique_ptr<Process> service;
  std::string trustedAccount;
};

TEST_F(MarketProcess, TrustedAccountIsCreatedOnceInAPrivateFile) {
  auto [rc, out] = run({"-keyfile", keyfile(), "trusted-account"});
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1);  // the address alone on a line
  struct stat st{};
  ASSERT_EQ(::stat(keyfile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run({"-keyfile", keyfile(), "trusted-account"}).second, out);
  std::string url = start();
  EXPECT_EQ(trustedAccount + "\n", out);
}

TEST_F(MarketProcess, ServesNonceAndMyIpAndStopsOnSigterm) {
  std::string url = start();
  Participant p(url);
  EXPECT_EQ(p.get("nonce").body.size(), 32u);
  EXPECT_EQ(p.get("myip").body, "127.0.0.1");
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), std::optional<int>(0));
}

// Every duration option refuses what is not a positive duration, naming
// itself, before anything is served.
TEST_F(MarketProcess, BadDurationOptionsAreRefused) {
  for (const char* option : {"-tx-deadline", "-bid-lifetime", "-transmit-time", "-work-time", "-verify-time"}) {
    for (const char* value : {"0s", "-1s", "5", "soon"}) {
      auto [rc, out] = run({"-listen", "127.0.0.1:0", "-db", db(), "-keyfile", keyfile(), option, value});
      EXPECT_EQ(rc, 1) << option << " " << value;
      EXPECT_NE(out.find(fmt::format("fenwox-market: invalid {} {}", option, value)), std::string::npos) << out;
    }
  }
}

// -max-wait caps how long a conditional poll with "Prefer: wait" is held
// (echoed in Preference-Applied); 0 answers every poll at once, and a
// negative value is refused.
TEST_F(MarketProcess, MaxWaitCapsHeldPolls) {
  auto poll = [](const std::string& url) {
    Participant p(url);
    Reply bid = p.placeBid("SELL", "work", "mBTC 1");
    EXPECT_EQ(bid.status, 303) << bid.body;
    std::string path = "bid/" + bid.header.get("X-Bid-Key");
    std::string tag = p.get(path, {{"Accept", "application/json"}}).header.get("ETag");
    auto start = std::chrono::steady_clock::now();
    Reply r = p.get(path, {{"Accept", "application/json"}, {"If-None-Match", tag}, {"Prefer", "wait=30"}});
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.header.get("ETag"), tag);
    return std::pair(r.header.get("Preference-Applied"), std::chrono::steady_clock::now() - start);
  };
  auto [applied, took] = poll(start({"-max-wait", "1"}));
  EXPECT_EQ(applied, "wait=1");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), std::optional<int>(0));

  std::tie(applied, took) = poll(start({"-max-wait", "0"}));
  EXPECT_EQ(applied, "");
  EXPECT_LT(took, std::chrono::seconds(5));

  auto [rc, out] = run({"-listen", "127.0.0.1:0", "-db", db(), "-keyfile", keyfile(), "-max-wait", "-1"});
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("fenwox-market: invalid -max-wait -1"), std::string::npos) << out;
}

// -h lists the commands, -version names the program; usage errors end
// with status 2, failures with 1.
TEST_F(MarketProcess, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {{"-h"}, 0, {"Usage of fenwox-market:", "trusted-account", "deposit ADDRESS AMOUNT ID", "  -listen string"}},
      {{"--help"}, 0, {"Usage of fenwox-market:", "trusted-account"}},
      {{"-version"}, 0, {"fenwox-market 0.7.0\n"}},
      {{"-nope"}, 2, {"fenwox-market: flag provided but not defined: -nope\n", "Usage of fenwox-market:"}},
      {{"-keyfile", keyfile(), "sell"}, 2, {"fenwox-market: unknown command sell\n", "deposit ADDRESS AMOUNT ID"}},
      {{"-keyfile", keyfile(), "deposit", "x"}, 2, {"fenwox-market: deposit takes ADDRESS AMOUNT ID\n"}},
      {{"-keyfile", keyfile(), "trusted-account", "x"}, 2, {"fenwox-market: trusted-account takes no arguments\n"}},
  };
  for (const auto& c : cases) {
    auto [rc, out] = run(c.args);
    EXPECT_EQ(rc, c.status) << c.args[0];
    for (const auto& t : c.texts) EXPECT_NE(out.find(t), std::string::npos) << t << "\n" << out;
  }
  EXPECT_FALSE(fs::exists(keyfile()));
}

// A database that cannot be opened ends the run before any key file is made.
TEST_F(MarketProcess, NoKeyFileWithoutADatabase) {
  const std::string badDb = dir / "missing/dir/market.db";
  for (std::vector<std::string> args : {std::vector<std::string>{"-listen", "127.0.0.1:0"},
                                        std::vector<std::string>{"deposit", "1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm",
                                                                 "BTC 1", "d-1"}}) {
    args.insert(args.begin(), {"-db", badDb, "-keyfile", keyfile()});
    auto [rc, out] = run(args);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("fenwox-market: Couldn't open database " + badDb), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(keyfile())) << out;
  }
}

// The example worker refuses at start what could never register, and answers
// -h and -version as the other tools do.
TEST_F(MarketProcess, ExampleWorkerChecksItsOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {{"-article", ""}, 2, "fenwox-example-worker: -article must not be empty\n"},
      {{"-node", "127.0.0.1:8081"}, 2,
       "fenwox-example-worker: invalid -node \"127.0.0.1:8081\": want an http:// or https:// URL with a host\n"},
      {{"-node", "http://"}, 2, "fenwox-example-worker: invalid -node \"http://\": want an http:// or https:// URL"},
      {{"-node", "http://a b/"}, 2, "fenwox-example-worker: invalid -node \"http://a b/\""},
      {{"-port", "70000"}, 2, "fenwox-example-worker: invalid -port 70000\n"},
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of fenwox-example-worker:"},
      {{"-h"}, 0, "Usage of fenwox-example-worker:\n"},
      {{"-version"}, 0, "fenwox-example-worker 0.7.0\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), FENWOX_WORKER_BINARY);
    auto [rc, out] = fenwox::testing::run(args);
    EXPECT_EQ(rc, c.status) << args[1];
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

TEST_F(MarketProcess, DepositCommandWhileServingBooksOnceAndIsSeenAtOnce) {
  std::string url = start();
  Participant p(url);
  auto deposit = [&] { return run({"-db", db(), "-keyfile", keyfile(), "deposit", p.address(), "BTC 1.5", "tx-77"}); };
  auto [rc, out] = deposit();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "Deposit tx-77 of BTC 1.5 for " + p.address() + " booked\n");
  auto [again, againOut] = deposit();  // the same id again: booked once, and said so
  EXPECT_EQ(again, 0);
  EXPECT_EQ(againOut, "Deposit tx-77 of BTC 1.5 for " + p.address() + " already booked\n");
  auto account = p.fetch<cf::ParticipantAccount>("account/" + p.address());
  EXPECT_EQ(account.AvailableAmount, 150000000);
  // The balance is usable at once.
  EXPECT_EQ(p.placeBid("BUY", "x", "BTC 1.5").status, 303);
  EXPECT_NE(run({"-db", db(), "-keyfile", keyfile(), "deposit", p.address(), "BTC 1x", "tx-78"}).first, 0);
  EXPECT_NE(run({"-db", db(), "-keyfile", keyfile(), "deposit", "not-an-address", "BTC 1", "tx-79"}).first, 0);
}

TEST_F(MarketProcess, RestartInTheMiddleOfATradeLosesNothing) {
  std::string url = start();
  Participant buyer(url), seller(url);
  ASSERT_EQ(run({"-db", db(), "-keyfile", keyfile(), "deposit", buyer.address(), "mBTC 10", "d1"}).first, 0);
  ASSERT_EQ(seller.placeBid("SELL", "work", "mBTC 3").status, 303);
  Reply buy = buyer.placeBid("BUY", "work", "mBTC 3");
  ASSERT_EQ(buy.status, 303);
  std::string txId = *buyer.fetch<cf::Bid>("bid/" + buy.header.get("X-Bid-Key")).Transaction;
  ASSERT_EQ(seller.send(txId, {{"workerurl", "http://127.0.0.1:9/w"}}).status, 303);
  std::string tag = buyer.get("tx/" + txId, {{"Accept", "application/json"}}).header.get("ETag");

  // Killed without a chance to flush anything.
  service->kill();
  url = start();
  buyer.setBase(url);
  seller.setBase(url);
  auto tx = buyer.fetch<cf::Transaction>("tx/" + txId);
  EXPECT_EQ(tx.Phase, cf::TxPhase::SELLER_ESTABLISHED);
  EXPECT_EQ(buyer.get("tx/" + txId, {{"Accept", "application/json"}, {"If-None-Match", tag}}).status, 304);
  EXPECT_EQ(buyer.fetch<cf::ParticipantAccount>("account/" + buyer.address()).BlockedAmount, 300000);

  // The trade goes on where it stopped and ends with the seller paid.
  std::string h(64, '1'), secret(64, '2');
  ASSERT_EQ(buyer.send(txId, {{"workhash", h}, {"worksecrethash", std::string(64, '3')}}).status, 303);
  EXPECT_EQ(buyer.fetch<cf::Transaction>("tx/" + txId).Phase, cf::TxPhase::TRANSMITTING);
  ASSERT_EQ(buyer.send(txId, {{"acceptresult", "on"}}).status, 303);
  ASSERT_TRUE(retired(buyer, txId));
  EXPECT_EQ(seller.fetch<cf::ParticipantAccount>("account/" + seller.address()).AvailableAmount, 300000);
  EXPECT_EQ(buyer.fetch<cf::ParticipantAccount>("account/" + buyer.address()).AvailableAmount, 700000);
  EXPECT_EQ(buyer.fetch<cf::ParticipantAccount>("account/" + buyer.address()).BlockedAmount, 0);
}

// The real node against the real market: the documents the node signs are
// the ones the market verifies, and the deposit-address message the market
// signs is the one the node believes.
TEST_F(MarketProcess, NodeBidsAndAsksForItsDepositAddress) {
  std::string url = start();
  uint16_t intport = fenwox::testing::freePort(), extport = fenwox::testing::freePort();
  Process node({FENWOX_CLIENT_BINARY, "-datadir", dir / "node", "-intport", std::to_string(intport), "-extport",
                std::to_string(extport), "-extaddr", "127.0.0.1", "-fenwoxurl", url, "-trusted-account",
                trustedAccount});
  ASSERT_TRUE(node.waitFor("Own Fenwox account: ")) << node.output();
  std::string nodeAddress = lineAfter(node.output(), "Own Fenwox account: ");
  std::string nodeUrl = "http://127.0.0.1:" + std::to_string(intport) + "/";
  // The worker registers once the node's internal service is up.
  Process worker({FENWOX_WORKER_BINARY, "-node", nodeUrl, "-port", std::to_string(fenwox::testing::freePort())});
  ASSERT_TRUE(worker.waitFor("Registered with")) << node.output() << worker.output();
  Participant local(nodeUrl);

  // The deposit address, asked for by the node, signed by the trusted account.
  Reply asked = local.postForm("requestdepositaddress", "");
  ASSERT_EQ(asked.status, 200) << asked.body;
  Reply mine = local.get("myaccount", {{"Accept", "application/json"}});
  ASSERT_EQ(mine.status, 200);
  EXPECT_NE(mine.body.find("\"DepositAddressValid\":true"), std::string::npos) << mine.body;

  // A sell bid placed by the node under a mandate, accepted by the market.
  Reply mandate = local.postForm(
      "", "action=permit&type=SELL&articleid=gzip&price=mBTC+1&usetradesleft=on&tradesleft=1&validminutes=10");
  ASSERT_EQ(mandate.status, 303) << mandate.body;
  ASSERT_TRUE(node.waitFor("Got bid id: ")) << node.output();
  std::string bidId = lineAfter(node.output(), "Got bid id: ");
  Participant observer(url);
  auto bid = observer.fetch<cf::Bid>("bid/" + bidId);
  EXPECT_EQ(bid.Type, cf::BidType::SELL);
  EXPECT_EQ(bid.Participant, nodeAddress);
  EXPECT_EQ(bid.Price.String(), "mBTC 1");
  EXPECT_EQ(bid.Article.String(), "gzip");
}

// A whole remote trade between two real nodes through the real market: the
// buyer's node posts work for a price, the seller's node sells it under a
// mandate through its worker, the result comes back, and the market books
// it: the transaction ends FINISHED and retired, the seller paid.
TEST_F(MarketProcess, TwoNodesTradeThroughTheMarket) {
  std::string url = start();
  auto nodeArgs = [&](const std::string& name, uint16_t intport, int extport) {
    std::vector<std::string> a{FENWOX_CLIENT_BINARY, "-datadir", dir / name, "-intport", std::to_string(intport),
                               "-fenwoxurl", url, "-trusted-account", trustedAccount, "-extport",
                               std::to_string(extport)};
    if (extport > 0) a.insert(a.end(), {"-extaddr", "127.0.0.1"});
    return a;
  };
  uint16_t sellerPort = fenwox::testing::freePort(), buyerPort = fenwox::testing::freePort();
  Process sellerNode(nodeArgs("seller", sellerPort, fenwox::testing::freePort()));
  Process buyerNode(nodeArgs("buyer", buyerPort, -1));
  ASSERT_TRUE(sellerNode.waitFor("Limiting to")) << sellerNode.output();
  ASSERT_TRUE(buyerNode.waitFor("Limiting to")) << buyerNode.output();
  std::string seller = lineAfter(sellerNode.output(), "Own Fenwox account: ");
  std::string buyer = lineAfter(buyerNode.output(), "Own Fenwox account: ");
  std::string sellerUrl = "http://127.0.0.1:" + std::to_string(sellerPort) + "/";
  std::string buyerUrl = "http://127.0.0.1:" + std::to_string(buyerPort) + "/";
  Process worker({FENWOX_WORKER_BINARY, "-node", sellerUrl, "-port", std::to_string(fenwox::testing::freePort())});
  ASSERT_TRUE(worker.waitFor("Registered with")) << worker.output();
  ASSERT_EQ(run({"-db", db(), "-keyfile", keyfile(), "deposit", buyer, "mBTC 10", "d1"}).first, 0);
  Participant sellerLocal(sellerUrl);
  ASSERT_EQ(sellerLocal
                .postForm("", "action=permit&type=SELL&articleid=gzip&price=mBTC+1&usetradesleft=on&tradesleft=1&"
                              "validminutes=10")
                .status,
            303);
  ASSERT_TRUE(sellerNode.waitFor("Got bid id: ")) << sellerNode.output();

  std::string work;
  for (int i = 0; i < 20000; ++i) work += fmt::format("line {} of the work\n", i);
  Participant buyerLocal(buyerUrl);
  Reply bought = buyerLocal.postForm("buy/gzip?price=mBTC+2", work);
  ASSERT_EQ(bought.status, 303) << bought.body << buyerNode.output();
  std::string location = bought.header.get("Location");
  ASSERT_TRUE(location.starts_with("/file/")) << location;
  Reply result = buyerLocal.get(location.substr(1));
  ASSERT_EQ(result.status, 200);
  EXPECT_EQ(result.body.substr(0, 2), std::string("\x1f\x8b"));  // the worker's gzip of the work

  Participant observer(url);
  std::string buyBidId = lineAfter(buyerNode.output(), "Got bid id: ");
  ASSERT_FALSE(buyBidId.empty()) << buyerNode.output();
  auto buyBid = observer.fetch<cf::Bid>("bid/" + buyBidId);
  ASSERT_TRUE(buyBid.Transaction);
  EXPECT_EQ(buyBid.Participant, buyer);
  ASSERT_TRUE(retired(observer, *buyBid.Transaction)) << buyerNode.output();
  auto tx = observer.fetch<cf::Transaction>("tx/" + *buyBid.Transaction);
  EXPECT_EQ(tx.Phase, cf::TxPhase::FINISHED);
  EXPECT_EQ(tx.Seller, seller);
  EXPECT_EQ(observer.fetch<cf::ParticipantAccount>("account/" + seller).AvailableAmount, 100000);
  EXPECT_EQ(observer.fetch<cf::ParticipantAccount>("account/" + buyer).AvailableAmount, 900000);
}

// Market processes on one PostgreSQL database of the test's own.
class MarketProcessesOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* server = fenwox::testing::PgTestServer::shared();
    if (server == nullptr) {
      GTEST_SKIP() << "no PostgreSQL server: " << fenwox::testing::PgTestServer::unavailable();
    }
    uri = server->freshDatabase();
  }

  // Starts one more service on the database; returns its base URL.
  std::string start(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{FENWOX_MARKET_BINARY, "-listen", "127.0.0.1:0", "-db", uri, "-keyfile", keyfile(),
                                  "-db-connections", "4"};
    args.insert(args.end(), options.begin(), options.end());
    services.push_back(std::make_unique<Process>(args));
    Process& p = *services.back();
    EXPECT_TRUE(p.waitFor("Listening on http://")) << p.output();
    return "http://" + lineAfter(p.output(), "Listening on http://");
  }
  std::string keyfile() const { return dir / "trusted.wif"; }
  std::pair<int, std::string> deposit(const std::string& address, const std::string& amount, const std::string& id) {
    return run({"-db", uri, "-keyfile", keyfile(), "deposit", address, amount, id});
  }

  fenwox::testing::TempDir dir;
  std::string uri;
  std::vector<std::unique_ptr<Process>> services;
};

// Two processes serve one database as one market: a deposit booked by the
// command is seen by both, a bid placed through one is visible through the
// other and matched there by a crossing bid, and a nonce handed out by one
// is good for one use at either.
TEST_F(MarketProcessesOnPostgres, TwoProcessesServeOneMarket) {
  std::string a = start(), b = start();
  Participant seller(a), buyer(b);
  auto [rc, out] = deposit(buyer.address(), "mBTC 10", "d1");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "Deposit d1 of mBTC 10 for " + buyer.address() + " booked\n");
  EXPECT_EQ(deposit(buyer.address(), "mBTC 10", "d1").second, "Deposit d1 of mBTC 10 for " + buyer.address() + " already booked\n");
  EXPECT_EQ(seller.fetch<cf::ParticipantAccount>("account/" + buyer.address()).AvailableAmount, 1000000);

  Reply sell = seller.placeBid("SELL", "work", "mBTC 3");
  ASSERT_EQ(sell.status, 303) << sell.body;
  std::string sellId = sell.header.get("X-Bid-Key");
  EXPECT_EQ(buyer.fetch<cf::Bid>("bid/" + sellId).State, cf::BidState::PLACED);  // through the other
  Reply buy = buyer.placeBid("BUY", "work", "mBTC 4");
  ASSERT_EQ(buy.status, 303) << buy.body;
  auto matched = seller.fetch<cf::Bid>("bid/" + sellId);
  ASSERT_EQ(matched.State, cf::BidState::MATCHED);
  ASSERT_TRUE(matched.Transaction);
  auto tx = seller.fetch<cf::Transaction>("tx/" + *matched.Transaction);
  EXPECT_EQ(tx.BuyerBid, buy.header.get("X-Bid-Key"));
  EXPECT_EQ(tx.Price.String(), "mBTC 3");
  ASSERT_EQ(seller.send(*matched.Transaction, {{"workerurl", "http://127.0.0.1:9/w"}}).status, 303);
  EXPECT_EQ(buyer.fetch<cf::Transaction>("tx/" + *matched.Transaction).Phase, cf::TxPhase::SELLER_ESTABLISHED);

  // A nonce from one, used at the other, then refused at both.
  std::string form = buyer.bidForm("BUY", "other", "uBTC 1", seller.nonce());  // from a
  EXPECT_EQ(buyer.postForm("bid", form).status, 303);                         // at b
  Reply again = buyer.postForm("bid", form);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "Unknown, used or expired nonce\n");
  EXPECT_EQ(seller.postForm("bid", form).status, 403);
}

// One of two processes is killed (SIGKILL) while participants post
// crossing bids to it: every bid it answered with 303 is in the books, each
// matched bid's transaction names it, and every buyer's money adds up.
TEST_F(MarketProcessesOnPostgres, KilledMidLoadLosesNothingAnswered) {
  std::string victim = start(), survivor = start();
  constexpr int kPerSide = 4;
  std::vector<std::unique_ptr<Participant>> ps;
  for (int i = 0; i < 2 * kPerSide; ++i) {
    ps.push_back(std::make_unique<Participant>(victim));
    if (i < kPerSide) {
      ASSERT_EQ(deposit(ps.back()->address(), "mBTC 10", "d" + std::to_string(i)).first, 0);
    }
  }
  std::mutex mutex;
  std::condition_variable progressed;
  std::vector<std::pair<int, std::string>> answered;  // GUARDED_BY(mutex): (participant, bid id)
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kPerSide; ++t) {
    threads.emplace_back([&, t] {
      // Bounded: the kill ends the loop well before.
      for (int i = 0; i < 2000 && !stop; ++i) {
        Reply r = ps[t]->placeBid(t < kPerSide ? "BUY" : "SELL", "work", "uBTC 1");
        if (r.status != 303) return;  // the process is gone
        std::lock_guard lock(mutex);
        answered.emplace_back(t, r.header.get("X-Bid-Key"));
        progressed.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(progressed.wait_for(lock, std::chrono::seconds(60), [&] { return answered.size() >= 60; }));
  }
  services[0]->kill();
  stop = true;
  for (auto& t : threads) t.join();

  Participant observer(survivor);
  auto books = fenwox::market::PgMarketStore::open(uri);
  ASSERT_TRUE(books) << books.error().message();
  std::map<std::string, cf::Bid> stored;
  auto recent = (*books)->RecentBids(100000);
  ASSERT_TRUE(recent);
  for (auto& [id, bid] : *recent) stored.emplace(id, bid);
  for (const auto& [t, id] : answered) {
    ASSERT_EQ(stored.count(id), 1u) << "answered bid " << id << " is not in the books";
    EXPECT_EQ(stored[id].Participant, ps[t]->address());
  }
  EXPECT_EQ(observer.fetch<cf::Bid>("bid/" + answered.back().second).Participant, ps[answered.back().first]->address());
  std::map<std::string, int64_t> blocked;  // by buyer: what its stored bids block
  for (const auto& [id, bid] : stored) {
    if (bid.Type == cf::BidType::BUY) blocked[bid.Participant] += bid.Price.Amount;
    if (bid.State != cf::BidState::MATCHED) continue;
    ASSERT_TRUE(bid.Transaction);
    auto tx = observer.fetch<cf::Transaction>("tx/" + *bid.Transaction);
    EXPECT_EQ(bid.Type == cf::BidType::BUY ? tx.BuyerBid : tx.SellerBid, id);
  }
  for (int t = 0; t < kPerSide; ++t) {
    auto a = observer.fetch<cf::ParticipantAccount>("account/" + ps[t]->address());
    EXPECT_EQ(a.BlockedAmount, blocked[ps[t]->address()]);
    EXPECT_EQ(a.AvailableAmount + a.BlockedAmount, 1000000);
  }
}

// The port of a base URL "http://127.0.0.1:<port>/".
uint16_t portOf(const std::string& base) {
  return static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// Three processes behind nginx on a database whose server is killed
// (SIGKILL) and started again while participants post crossing bids: the
// processes answer again once it is back (their connections and change
// feeds reconnect), every bid answered with 303 is in the books, and the
// money adds up: each buyer holds its deposit, blocked exactly by its open
// bids and active transactions, and the sellers hold nothing.
TEST_F(MarketProcessesOnPostgres, DatabaseKilledAndRestartedMidLoadLosesNothingAnswered) {
  if (auto why = fenwox::testing::NginxProxy::unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string whyNot;
  auto server = fenwox::testing::PgTestServer::startPrivate(whyNot);  // the shared one must survive
  if (!server) GTEST_SKIP() << "no PostgreSQL server: " << whyNot;
  uri = server->freshDatabase();
  fenwox::testing::NginxOptions proxyOptions;
  for (int i = 0; i < 3; ++i) proxyOptions.upstreams.push_back(portOf(start({"-max-wait", "2"})));
  fenwox::testing::NginxProxy proxy(proxyOptions);

  constexpr int kPerSide = 4;
  std::vector<std::unique_ptr<Participant>> ps;
  for (int i = 0; i < 2 * kPerSide; ++i) {
    ps.push_back(std::make_unique<Participant>(proxy.baseURL()));
    if (i < kPerSide) {
      ASSERT_EQ(deposit(ps.back()->address(), "mBTC 10", "d" + std::to_string(i)).first, 0);
    }
  }
  std::mutex mutex;
  std::condition_variable progressed;
  std::vector<std::pair<int, std::string>> answered;  // GUARDED_BY(mutex): (participant, bid id)
  int refused = 0;                                     // GUARDED_BY(mutex): answers other than 303
  bool restartedServer = false;                        // GUARDED_BY(mutex)
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kPerSide; ++t) {
    threads.emplace_back([&, t] {
      // Bounded: the test stops the loop well before.
      for (int i = 0; i < 5000 && !stop; ++i) {
        Reply r = ps[t]->placeBid(t < kPerSide ? "BUY" : "SELL", "work", "uBTC 1");
        std::unique_lock lock(mutex);
        if (r.status == 303) {
          answered.emplace_back(t, r.header.get("X-Bid-Key"));
        } else {
          // The database is down: no use asking again before it is back.
          ++refused;
          progressed.wait(lock, [&] { return restartedServer || stop; });
        }
        progressed.notify_all();
      }
    });
  }
  // Stops and joins the posters on every way out (an assertion's too).
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
      progressed.notify_all();
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  };
  struct Joiner {
    std::function<void()> f;
    ~Joiner() { f(); }
  } joiner{finish};
  auto answeredReach = [&](size_t n) {
    std::unique_lock lock(mutex);
    return progressed.wait_for(lock, std::chrono::seconds(60), [&] { return answered.size() >= n; });
  };
  ASSERT_TRUE(answeredReach(60));
  size_t beforeCrash;
  {
    std::lock_guard lock(mutex);
    beforeCrash = answered.size();
  }
  std::string restarted = server->restart();  // kills it first
  {
    std::lock_guard lock(mutex);
    restartedServer = true;
    progressed.notify_all();
  }
  ASSERT_EQ(restarted, "");
  const bool recovered = answeredReach(beforeCrash + 60);
  finish();
  ASSERT_TRUE(recovered) << "no bids accepted after the restart; " << refused << " refused\n"
                         << services[0]->output();
  EXPECT_GT(refused, 0) << "the crash went unnoticed";

  auto books = fenwox::market::PgMarketStore::open(uri);
  ASSERT_TRUE(books) << books.error().message();
  std::map<std::string, cf::Bid> stored;
  auto recent = (*books)->RecentBids(1000000);
  ASSERT_TRUE(recent);
  for (auto& [id, bid] : *recent) stored.emplace(id, bid);
  for (const auto& [t, id] : answered) {
    ASSERT_EQ(stored.count(id), 1u) << "answered bid " << id << " is not in the books";
    EXPECT_EQ(stored[id].Participant, ps[t]->address());
  }
  Participant observer(proxy.baseURL());
  std::map<std::string, int64_t> blocked;  // by participant: what its open bids and active transactions hold
  for (const auto& [id, bid] : stored) {
    if (bid.Type != cf::BidType::BUY) continue;
    if (bid.State == cf::BidState::PLACED) blocked[bid.Participant] += bid.Price.Amount;
    if (bid.State != cf::BidState::MATCHED) continue;
    ASSERT_TRUE(bid.Transaction);
    auto tx = observer.fetch<cf::Transaction>("tx/" + *bid.Transaction);
    EXPECT_EQ(tx.BuyerBid, id);
    if (tx.State == cf::TxState::ACTIVE) blocked[bid.Participant] += tx.Price.Amount + tx.Fee.Amount;
  }
  for (int t = 0; t < 2 * kPerSide; ++t) {
    auto a = observer.fetch<cf::ParticipantAccount>("account/" + ps[t]->address());
    EXPECT_EQ(a.BlockedAmount, blocked[ps[t]->address()]) << "participant " << t;
    EXPECT_EQ(a.AvailableAmount + a.BlockedAmount, t < kPerSide ? 1000000 : 0) << "participant " << t;
  }
}

}  // namespace
}  // namespace fenwox::market
