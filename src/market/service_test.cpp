// The market service over HTTP on 127.0.0.1, driven by scripted participants
// whose documents are built by the test itself (test_participant.h).
#include "market/service.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/form_values.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "common/fenwox/account_documents.h"
#include "market/test_books.h"
#include "market/test_participant.h"
#include "metrics/scrape.h"
#include "net/test_util.h"
#include "testing/temp_dir.h"

namespace fenwox::market {
namespace {

namespace cf = common::fenwox;
using common::money::Currency;
using common::money::Money;
using testing::Participant;
using testing::Reply;
using testing::Backend;
using testing::TestBooks;

// Adds whole seconds to the instant and wraps the sum as UTC again, so that an expected deadline
// can be compared directly with the Timeout of a fetched transaction, as in after(tx.Matched, 60).
base::Time after(const base::Time& t, int64_t seconds) { return base::Time::utc(t.instant + std::chrono::seconds(seconds)); }

// The parse result is dereferenced unchecked, so this is for literals known to be well formed. The
// amounts are compared as numbers, which lets a test mix units, as in mBTC 9 less uBTC 10.
Money btc(std::string_view text) { return *common::money::ParseMoney(text); }

// A market on books of the test's own (SQLite in memory unless it must
// survive a restart, or a fresh PostgreSQL database) with a clock the test
// moves.
struct MarketFixture {
  // The `persistent` flag is passed on inverted, since the books take an in-memory flag. Only a
  // case that calls restart() and expects its records back needs to set it.
  explicit MarketFixture(Backend backend, ServiceOptions serviceOptions = quietOptions(), MarketOptions o = {},
                         bool persistent = false)
      : books(backend, !persistent), serviceOptions(serviceOptions), marketOptions(std::move(o)) {
    // Returning here leaves store, market and service null, so nothing of the fixture but its
    // books may be used afterwards.
    if (!books.unavailable().empty()) return;  // the test skips
    // The key file is in the fixture's own temporary directory, so each fixture starts with a key
    // of its own. It is loaded here rather than in open(), so a restarted market signs with the
    // same key as before.
    key = *LoadOrCreateTrustedKey(dir / "trusted.wif");
    // The clock reads `start` and `offset` through `this` at every call, so adding 60 to `offset`
    // puts the running market a minute ahead without any waiting. The fixture has to stay at its
    // address as long as the market can call the clock.
    marketOptions.clock = [this] { return base::Time::utc(start + std::chrono::seconds(offset.load())); };
    open();
  }
  // Stops the service and closes the store, then serves the same books
  // again (at a new `url`).
  void restart() {
    // The service works on the market and the market on the store, so they go in the reverse of
    // the order open() creates them in. Resetting the store first would leave the other two with a
    // dangling reference.
    service.reset();
    market.reset();
    store.reset();
    open();
  }
  // Builds the three layers from the bottom up on the key and options the fixture already holds,
  // which is why both the constructor and restart() can use it. Port 0 lets the system pick a free
  // port, so `url` is known only after start(), and participants made before a restart must be
  // given the new one with setBase().
  void open() {
    store = books.open();
    market = std::make_unique<Market>(*store, key, marketOptions);
    service = std::make_unique<MarketService>(*market, serviceOptions);
    EXPECT_TRUE(service->start("127.0.0.1", 0));
    url = "http://" + service->address() + "/";
  }
  static ServiceOptions quietOptions() {
    ServiceOptions o;
    // An interval far longer than a test keeps the background sweep from retiring a record between
    // a move of the clock and the check that follows it.
    o.sweepInterval = std::chrono::hours(1);  // the tests sweep themselves
    return o;
  }
  // Books straight on the market, not over HTTP. The uid identifies the deposit: the same uid and
  // amount a second time succeeds but adds nothing, so separate deposits need separate uids. A
  // failed ASSERT here leaves only this helper; the calling test goes on.
  void fund(const Participant& p, std::string_view amount, std::string uid) {
    ASSERT_TRUE(market->BookDeposit(p.address(), btc(amount), uid));
  }
  cf::ParticipantAccount account(const Participant& p) { return *market->Account(p.address()); }

  // Members are destroyed in reverse order of declaration: the service first, then the market,
  // then the store, and the books and this directory last. The clock's `start` and `offset` also
  // outlive the market that reads them. Keep that order when adding a member.
  fenwox::testing::TempDir dir;
  TestBooks books;
  const ServiceOptions serviceOptions;
  MarketOptions marketOptions;
  base::Instant start{1800000000, 0};
  // Atomic because the test thread moves it while the service's threads may be reading the clock.
  std::atomic<int64_t> offset{0};
  std::unique_ptr<MarketStore> store;
  KeyPairPtr key;
  std::unique_ptr<Market> market;
  std::unique_ptr<MarketService> service;
  std::string url;
};

// Every case runs on both stores.
class MarketServiceTest : public ::testing::TestWithParam<Backend> {
 protected:
  // A skip in SetUp keeps the test body from running at all, so the cases need no check of their
  // own, and a machine without a PostgreSQL server reports skipped tests instead of failures.
  void SetUp() override {
    if (GetParam() == Backend::PostgreSQL && fenwox::testing::PgTestServer::shared() == nullptr) {
      GTEST_SKIP() << "no PostgreSQL server: " << fenwox::testing::PgTestServer::unavailable();
    }
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, MarketServiceTest, testing::kBothBackends, testing::backendName);

// Gives the 64 hex digits of the 32-byte digest, the form in which the messages carry their
// hashes.
std::string hexOf(const base::Sha256Digest& d) { return base::hexEncode(std::span<const unsigned char>(d)); }

// The plain GET routes on an empty market: two nonces in a row differ, a POST to a GET route is
// 405, and the list pages answer 200 even when there is nothing to list.
TEST_P(MarketServiceTest, NonceAndMyIp) {
  MarketFixture m(GetParam());
  Participant p(m.url);
  Reply a = p.get("nonce"), b = p.get("nonce");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 32u);
  EXPECT_NE(a.body, b.body);
  Reply ip = p.get("myip");
  EXPECT_EQ(ip.status, 200);
  EXPECT_EQ(ip.body, "127.0.0.1");
  EXPECT_EQ(p.get("motd").status, 200);
  EXPECT_EQ(p.postForm("nonce", "").status, 405);
  for (const char* page : {"", "bid/", "tx/", "account/", "deposit/"}) EXPECT_EQ(p.get(page).status, 200) << page;
  // Unknown records, in every form of request.
  for (const char* path : {"bid/7", "tx/7", "bid/x", "tx/-1", "account/not-an-address", "deposit/nope"}) {
    EXPECT_EQ(p.get(path).status, 404) << path;
    EXPECT_EQ(p.get(path, {{"Accept", "application/json"}}).status, 404) << path;
    EXPECT_EQ(p.get(path, {{"Accept", "application/json"}, {"If-None-Match", "\"x\""}}).status, 404) << path;
  }
}

TEST_P(MarketServiceTest, WholeTradeOfTwoParticipants) {
  MarketFixture m(GetParam());
  Participant buyer(m.url), seller(m.url);
  m.fund(buyer, "BTC 1", "dep-1");

  Reply sell = seller.placeBid("SELL", "fast work", "mBTC 1");
  ASSERT_EQ(sell.status, 303) << sell.body;
  std::string sellId = sell.header.get("X-Bid-Key");
  ASSERT_FALSE(sellId.empty());
  EXPECT_EQ(sell.header.get("Location"), "/bid/" + sellId);
  auto sellBid = seller.fetch<cf::Bid>("bid/" + sellId);
  EXPECT_EQ(sellBid.State, cf::BidState::PLACED);
  // The tag is taken while the sell is still unmatched; the poll after the buy needs this older
  // version to show that the match changed it.
  std::string sellTag = seller.get("bid/" + sellId, {{"Accept", "application/json"}}).header.get("ETag");

  Reply buy = buyer.placeBid("BUY", "fast work", "mBTC 2");
  ASSERT_EQ(buy.status, 303) << buy.body;
  std::string buyId = buy.header.get("X-Bid-Key");

  // The sell changed (matched): its old tag no longer gives 304.
  Reply polled = seller.get("bid/" + sellId, {{"Accept", "application/json"}, {"If-None-Match", sellTag}});
  EXPECT_EQ(polled.status, 200);
  sellBid = seller.fetch<cf::Bid>("bid/" + sellId);
  ASSERT_EQ(sellBid.State, cf::BidState::MATCHED);
  ASSERT_TRUE(sellBid.Transaction);
  std::string txId = *sellBid.Transaction;
  EXPECT_EQ(buyer.fetch<cf::Bid>("bid/" + buyId).Transaction, sellBid.Transaction);

  auto tx = buyer.fetch<cf::Transaction>("tx/" + txId);
  EXPECT_EQ(tx.Phase, cf::TxPhase::ESTABLISHING);
  // The buy offered mBTC 2 and the sell asked mBTC 1, so the trade is made at mBTC 1. The account
  // checks below follow from that: of BTC 1, mBTC 1 stays blocked and mBTC 999 is available, the
  // second mBTC of the bid having been released by the match.
  EXPECT_EQ(tx.Price, btc("mBTC 1"));  // the sell's price
  EXPECT_EQ(tx.Buyer, buyer.address());
  EXPECT_EQ(tx.Seller, seller.address());
  EXPECT_EQ(tx.Timeout, after(tx.Matched, 60));
  // The buyer keeps the difference to its bid.
  EXPECT_EQ(m.account(buyer).AvailableAmount, btc("BTC 1").Amount - btc("mBTC 1").Amount);
  EXPECT_EQ(m.account(buyer).BlockedAmount, btc("mBTC 1").Amount);

  // Every message in order; each one changes the entity tag, and an
  // unchanged transaction answers a conditional poll with 304.
  std::string secret(32, 's');
  auto workHash = base::sha256("the work");
  // This hash covers 64 raw bytes, the 32 of the work hash followed by the 32 of the secret, not
  // their hex text. The seller's buyersecret message below carries the same secret in hex, so both
  // must come from the one `secret` string.
  std::string workSecretHash =
      hexOf(base::sha256(std::string(reinterpret_cast<const char*>(workHash.data()), 32) + secret));
  auto resultHash = hexOf(base::sha256("encrypted result"));
  // One message of the trade with the phase and deadline it should lead to. The deadlines add up
  // from the match: 60 s to establish, 120 more to transmit (180), 300 more to work (480) and 900
  // more to verify (1380). The result's signature is the buyer's, over the hex text of the hash,
  // although the seller sends it.
  struct Step {
    Participant* from;
    std::map<std::string, std::string> args;
    cf::TxPhase phase;
    int64_t timeout;  // seconds after the match; -1: the message's time
  } steps[] = {
      {&buyer, {{"workhash", hexOf(workHash)}, {"worksecrethash", workSecretHash}}, cf::TxPhase::BUYER_ESTABLISHED, 60},
      {&seller, {{"workerurl", "http://127.0.0.1:9/work/1"}}, cf::TxPhase::TRANSMITTING, 180},
      {&seller, {{"buyersecret", base::hexEncode(secret)}}, cf::TxPhase::WORKING, 480},
      {&seller,
       {{"encresulthash", resultHash},
        {"encresulthashsig", *buyer.key().SignMessage(resultHash)},
        {"encresultkey", std::string(64, 'a')}},
       cf::TxPhase::UNVERIFIED,
       1380},
      {&buyer, {{"acceptresult", "on"}}, cf::TxPhase::FINISHED, -1},
  };
  std::string tag = buyer.get("tx/" + txId, {{"Accept", "application/json"}}).header.get("ETag");
  for (auto& step : steps) {
    // The conditional poll comes before the message as well as after it: first 304 with the
    // current tag, then 200 with a new one. The new tag is then carried into the next round, so
    // every step is checked against the version just before it.
    EXPECT_EQ(buyer.get("tx/" + txId, {{"Accept", "application/json"}, {"If-None-Match", tag}}).status, 304);
    Reply r = step.from->send(txId, step.args);
    ASSERT_EQ(r.status, 303) << cf::String(step.phase) << ": " << r.body;
    Reply changed = buyer.get("tx/" + txId, {{"Accept", "application/json"}, {"If-None-Match", tag}});
    ASSERT_EQ(changed.status, 200);
    EXPECT_NE(changed.header.get("ETag"), tag);
    tag = changed.header.get("ETag");
    cf::Transaction now;
    ASSERT_TRUE(now.UnmarshalJSON(changed.body));
    EXPECT_EQ(now.Phase, step.phase);
    // For the finishing message the deadline is the moment it was accepted. The market's clock can
    // be read for this after the fact because it stands still until `offset` is moved at the end
    // of the round.
    auto want = step.timeout < 0 ? m.market->now() : after(now.Matched, step.timeout);
    EXPECT_EQ(now.Timeout, want) << cf::String(step.phase);
    // Moving the clock between messages shows that deadlines are counted from the match and not
    // from the message's arrival: the expected values stay exact although each message comes a
    // second later than the one before.
    m.offset += 1;  // messages a second apart
  }
  tx = buyer.fetch<cf::Transaction>("tx/" + txId);
  ASSERT_TRUE(tx.ResultDecryptionKey);
  EXPECT_EQ(tx.ResultDecryptionKey->String(), std::string(64, 'a'));

  // A repeated message is refused by the rules, with their reason.
  Reply again = buyer.send(txId, {{"acceptresult", "on"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "Transaction no longer active\n");

  // Retirement pays the seller.
  ASSERT_TRUE(m.market->Sweep());
  tx = buyer.fetch<cf::Transaction>("tx/" + txId);
  EXPECT_EQ(tx.State, cf::TxState::RETIRED);
  EXPECT_EQ(m.account(seller).AvailableAmount, btc("mBTC 1").Amount);
  EXPECT_EQ(m.account(buyer).BlockedAmount, 0);
  EXPECT_EQ(m.account(buyer).AvailableAmount, btc("BTC 1").Amount - btc("mBTC 1").Amount);

  // The pages show the records.
  Reply bidPage = buyer.get("bid/" + buyId);
  EXPECT_EQ(bidPage.status, 200);
  EXPECT_EQ(bidPage.header.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(bidPage.body.find("MATCHED"), std::string::npos);
  Reply page = buyer.get("tx/" + txId);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("FINISHED"), std::string::npos);
  EXPECT_NE(page.body.find("acceptresult=on"), std::string::npos);
}

// The answer to a bid left unmatched names its stored version (the ETag
// its GET gives), a matched one's none; every accepted bid and message
// hands out a nonce that the next signed request can use, once.
TEST_P(MarketServiceTest, AcceptedPostsGiveTheBidsTagAndTheNextNonce) {
  MarketFixture m(GetParam());
  Participant buyer(m.url), seller(m.url);
  m.fund(buyer, "BTC 1", "dep-1");
  const std::map<std::string, std::string> json{{"Accept", "application/json"}};

  Reply sell = seller.placeBid("SELL", "work", "mBTC 1");
  ASSERT_EQ(sell.status, 303) << sell.body;
  const std::string sellId = sell.header.get("X-Bid-Key");
  Reply got = seller.get("bid/" + sellId, json);
  ASSERT_EQ(got.status, 200);
  // Checked by itself first, since two absent tags would pass the comparison on the next line.
  EXPECT_FALSE(sell.header.get("ETag").empty());
  EXPECT_EQ(sell.header.get("ETag"), got.header.get("ETag"));
  std::string next = sell.header.get("X-Next-Nonce");
  EXPECT_EQ(next.size(), 32u);

  // The seller's next nonce signs the buyer's bid: a nonce is the market's, not a participant's.
  Reply buy = buyer.postForm("bid", buyer.bidForm("BUY", "work", "mBTC 1", next));
  ASSERT_EQ(buy.status, 303) << buy.body;
  EXPECT_FALSE(buy.header.has("ETag")) << "matched at once: nothing to wait for";
  EXPECT_EQ(seller.fetch<cf::Bid>("bid/" + buy.header.get("X-Bid-Key")).State, cf::BidState::MATCHED);
  // The form is new and properly signed by the seller, and only its nonce was spent by the buyer's
  // bid. The refusal therefore rests on the nonce alone, and a refused request hands out no fresh
  // one.
  Reply replayed = seller.postForm("bid", seller.bidForm("SELL", "work", "mBTC 1", next));
  EXPECT_EQ(replayed.status, 403);
  EXPECT_EQ(replayed.body, "Unknown, used or expired nonce\n");
  EXPECT_FALSE(replayed.header.has("X-Next-Nonce"));

  auto txId = *seller.fetch<cf::Bid>("bid/" + sellId).Transaction;
  // The seller's workerurl is accepted although the buyer has not sent its hashes yet; sending it
  // a second time is what the rules refuse with 409 below.
  Reply message = seller.send(txId, {{"workerurl", "http://127.0.0.1:9/w"}});
  ASSERT_EQ(message.status, 303) << message.body;
  next = message.header.get("X-Next-Nonce");
  ASSERT_EQ(next.size(), 32u);
  EXPECT_NE(next, buy.header.get("X-Next-Nonce"));
  Reply refused = seller.send(txId, {{"workerurl", "http://127.0.0.1:9/w"}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_FALSE(refused.header.has("X-Next-Nonce"));
  // The nonce came with an accepted message and now signs a bid, so nonces are interchangeable
  // between the two kinds of request. The refused message in between did not use it up.
  Reply again = seller.postForm("bid", seller.bidForm("SELL", "work", "mBTC 1", next));
  EXPECT_EQ(again.status, 303) << again.body;
}

// A bid lives 600 s, and the limit itself already counts as expired: a sweep at 599 s leaves it
// PLACED, one at 600 s expires it. The whole mBTC 400 then goes back from blocked to available.
TEST_P(MarketServiceTest, UnmatchedBidExpiresAndGivesTheMoneyBack) {
  MarketFixture m(GetParam());
  Participant buyer(m.url);
  m.fund(buyer, "BTC 1", "d");
  Reply buy = buyer.placeBid("BUY", "x", "mBTC 400");
  ASSERT_EQ(buy.status, 303);
  EXPECT_EQ(m.account(buyer).BlockedAmount, btc("mBTC 400").Amount);
  m.offset += 599;
  ASSERT_TRUE(m.market->Sweep());
  EXPECT_EQ(buyer.fetch<cf::Bid>("bid/" + buy.header.get("X-Bid-Key")).State, cf::BidState::PLACED);
  m.offset += 1;
  ASSERT_TRUE(m.market->Sweep());
  EXPECT_EQ(buyer.fetch<cf::Bid>("bid/" + buy.header.get("X-Bid-Key")).State, cf::BidState::EXPIRED);
  EXPECT_EQ(m.account(buyer).BlockedAmount, 0);
  EXPECT_EQ(m.account(buyer).AvailableAmount, btc("BTC 1").Amount);
}

// /metrics: bids booked (a refused one is not), matches, open transactions
// as they are at the scrape, commits timed, and every answer by route and
// status (the deferred answers of bids included).
TEST_P(MarketServiceTest, MetricsCountBidsMatchesAndRequests) {
  MarketFixture m(GetParam());
  Participant buyer(m.url), seller(m.url), poor(m.url);
  m.fund(buyer, "BTC 1", "dep-1");
  // Returns the text of one scrape. A scrape does not count itself: the second one reports a
  // single 200 for /metrics, which is the first.
  auto scrape = [&] {
    Reply r = buyer.get("metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  };
  using metrics::sampleValue;
  std::string before = scrape();
  EXPECT_EQ(sampleValue(before, "fenwox_market_bids_placed_total{type=\"BUY\"}"), 0);
  EXPECT_EQ(sampleValue(before, "fenwox_market_bids_placed_total{type=\"SELL\"}"), 0);
  EXPECT_EQ(sampleValue(before, "fenwox_market_matches_total"), 0);
  EXPECT_EQ(sampleValue(before, "fenwox_market_open_transactions"), 0);
  EXPECT_EQ(sampleValue(before, "fenwox_market_commit_seconds_count"), 1);  // the deposit
  for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                             "process_start_time_seconds"}) {
    // The newline in front and the space behind pin the name to a whole TYPE line, so a longer
    // metric name that merely contains this one does not pass.
    EXPECT_NE(before.find(fmt::format("\n# TYPE {} ", family)), std::string::npos) << family;
  }

  ASSERT_EQ(seller.placeBid("SELL", "fast work", "mBTC 1").status, 303);
  ASSERT_EQ(buyer.placeBid("BUY", "fast work", "mBTC 2").status, 303);  // matches the sell
  ASSERT_EQ(poor.placeBid("BUY", "fast work", "mBTC 2").status, 402);   // no funds: booked nothing
  EXPECT_EQ(buyer.get("bid/77").status, 404);
  EXPECT_EQ(buyer.postForm("metrics", "").status, 405);
  std::string after = scrape();
  EXPECT_EQ(sampleValue(after, "fenwox_market_bids_placed_total{type=\"BUY\"}"), 1);
  EXPECT_EQ(sampleValue(after, "fenwox_market_bids_placed_total{type=\"SELL\"}"), 1);
  EXPECT_EQ(sampleValue(after, "fenwox_market_matches_total"), 1);
  EXPECT_EQ(sampleValue(after, "fenwox_market_open_transactions"), 1);
  // Three commits in all: the deposit, the sell, and the buy together with its match. The bid
  // refused for lack of funds adds none.
  EXPECT_EQ(sampleValue(after, "fenwox_market_commit_seconds_count"), 3);
  EXPECT_EQ(sampleValue(after, "fenwox_market_commit_seconds_bucket{le=\"+Inf\"}"), 3);
  // Each key is the middle of a label set, with the outer quotes supplied by the format string
  // below: the first entry becomes {route="/nonce",status="200"}. The three nonces are those
  // placeBid fetched, one for each bid, the refused one included. A request for bid/77 counts
  // under the route /bid/, so ids do not create series of their own.
  const std::map<std::string, int64_t> requests = {
      {"/nonce\",status=\"200", 3},  {"/bid\",status=\"303", 2},  {"/bid\",status=\"402", 1},
      {"/bid/\",status=\"404", 1},   {"/metrics\",status=\"200", 1}, {"/metrics\",status=\"405", 1},
  };
  for (const auto& [labels, n] : requests) {
    std::string series = fmt::format("fenwox_market_requests_total{{route=\"{}\"}}", labels);
    EXPECT_EQ(sampleValue(after, series), n) << series << "\n" << after;
  }

  // No message was sent, so the transaction still has its first deadline of 60 s, and one sweep
  // brings the gauge from 1 back to 0.
  m.offset += 61;  // past the transaction's deadline: retired
  ASSERT_TRUE(m.market->Sweep());
  EXPECT_EQ(sampleValue(scrape(), "fenwox_market_open_transactions"), 0);
}

// The buyer's hashes do not extend the first deadline, so it is still 60 s after the match when
// the seller's message arrives.
TEST_P(MarketServiceTest, TransactionPastItsDeadlineGivesTheBuyerItsMoneyBack) {
  MarketFixture m(GetParam());
  Participant buyer(m.url), seller(m.url);
  m.fund(buyer, "BTC 1", "d");
  ASSERT_EQ(seller.placeBid("SELL", "x", "mBTC 500").status, 303);
  Reply buy = buyer.placeBid("BUY", "x", "mBTC 500");
  ASSERT_EQ(buy.status, 303);
  std::string txId = *buyer.fetch<cf::Bid>("bid/" + buy.header.get("X-Bid-Key")).Transaction;
  ASSERT_EQ(buyer.send(txId, {{"workhash", std::string(64, '1')}, {"worksecrethash", std::string(64, '2')}}).status,
            303);
  // Exactly at the deadline the transaction is already closed to messages, and this holds before
  // any sweep has run: the 409 comes from comparing with the clock, not from the stored state. The
  // sweep afterwards only settles the money.
  m.offset += 60;
  Reply late = seller.send(txId, {{"workerurl", "http://127.0.0.1:9/w"}});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "Transaction no longer active\n");
  ASSERT_TRUE(m.market->Sweep());
  auto tx = buyer.fetch<cf::Transaction>("tx/" + txId);
  EXPECT_EQ(tx.State, cf::TxState::RETIRED);
  EXPECT_EQ(m.account(buyer).AvailableAmount, btc("BTC 1").Amount);
  EXPECT_EQ(m.account(seller).AvailableAmount, 0);
}

// The fee is the buyer's: blocked with its bid, paid to the market when the
// seller is paid, given back with everything else when the trade fails.
TEST_P(MarketServiceTest, FeeIsBlockedWithTheBuyAndPaidOnlyWhenTheSellerIsPaid) {
  MarketOptions o;
  o.fee = btc("uBTC 10");
  MarketFixture m(GetParam(), MarketFixture::quietOptions(), o);
  Participant buyer(m.url), seller(m.url), euroSeller(m.url);
  m.fund(buyer, "mBTC 10", "d");
  Reply sell = seller.placeBid("SELL", "x", "mBTC 1");
  ASSERT_EQ(sell.status, 303);
  EXPECT_EQ(seller.fetch<cf::Bid>("bid/" + sell.header.get("X-Bid-Key")).Fee, btc("BTC 0"));
  Reply buy = buyer.placeBid("BUY", "x", "mBTC 2");
  ASSERT_EQ(buy.status, 303);
  auto bid = buyer.fetch<cf::Bid>("bid/" + buy.header.get("X-Bid-Key"));
  EXPECT_EQ(bid.Fee, btc("uBTC 10"));
  auto tx = buyer.fetch<cf::Transaction>("tx/" + *bid.Transaction);
  EXPECT_EQ(tx.Fee, btc("uBTC 10"));
  // The buy offered mBTC 2 but matched at mBTC 1, so what remains blocked is the price plus the
  // fee, uBTC 1010 in all.
  EXPECT_EQ(m.account(buyer).BlockedAmount, btc("mBTC 1").Amount + btc("uBTC 10").Amount);
  // The buyer may accept without any earlier message, which makes this the shortest way to a paid
  // seller. Afterwards mBTC 10 less the price of 1 and the fee of 0.01 leaves mBTC 8.99, while the
  // seller gets the full mBTC 1.
  ASSERT_EQ(buyer.send(*bid.Transaction, {{"acceptresult", "on"}}).status, 303);
  m.offset += 1;
  ASSERT_TRUE(m.market->Sweep());
  EXPECT_EQ(m.account(seller).AvailableAmount, btc("mBTC 1").Amount);
  EXPECT_EQ(m.account(buyer).BlockedAmount, 0);
  EXPECT_EQ(m.account(buyer).AvailableAmount, btc("mBTC 9").Amount - btc("uBTC 10").Amount);

  // A buy whose funds cover the price but not the fee is refused.
  Participant poor(m.url);
  // The funds equal the price exactly, so the missing uBTC 10 of the fee is the only possible
  // reason for the 402.
  m.fund(poor, "mBTC 1", "p");
  Reply refused = poor.placeBid("BUY", "x", "mBTC 1");
  EXPECT_EQ(refused.status, 402);
  EXPECT_EQ(refused.body, "Insufficient funds\n");
}

// Article and price fit each other, so between two participants these bids would match; with one
// address behind both, the buy has to stay PLACED.
TEST_P(MarketServiceTest, OwnBidsNeverMatchEachOther) {
  MarketFixture m(GetParam());
  Participant p(m.url);
  m.fund(p, "BTC 1", "d");
  Reply s = p.placeBid("SELL", "x", "mBTC 1");
  Reply b = p.placeBid("BUY", "x", "mBTC 1");
  ASSERT_EQ(s.status, 303);
  ASSERT_EQ(b.status, 303);
  EXPECT_EQ(p.fetch<cf::Bid>("bid/" + b.header.get("X-Bid-Key")).State, cf::BidState::PLACED);
}

TEST_P(MarketServiceTest, HostileBidsAreRefusedAndBookNothing) {
  MarketFixture m(GetParam());
  Participant p(m.url), other(m.url);
  m.fund(p, "mBTC 1", "d");
  // Fetches a fresh nonce for every form, so no case below is refused for its nonce unless that is
  // the point of the case.
  auto form = [&](std::string_view type, std::string_view price) { return p.bidForm(type, "x", price, p.nonce()); };
  std::string replayed = form("SELL", "mBTC 1");
  ASSERT_EQ(p.postForm("bid", replayed).status, 303);

  // Signed with the other participant's key and then relabelled with p's address, so the signature
  // is genuine but does not belong to the address given.
  std::string signedByOther = other.bidForm("BUY", "x", "mBTC 1", p.nonce());
  auto otherValues = *base::ParseQuery(signedByOther);
  otherValues.Set("address", p.address());
  std::string tampered = form("BUY", "mBTC 1");
  // The form holds the price in its canonical spelling without a space, and the 11 is the length
  // of price=mBTC1. Nothing but the price changes, so the old signature no longer covers the
  // document.
  tampered.replace(tampered.find("price=mBTC1"), 11, "price=mBTC2");
  std::string unsignedForm = form("BUY", "mBTC 1");
  // Cuts from the signature to the end of the form; the signed fields in front of it stay
  // complete, and the error names the missing signature and nothing else.
  unsignedForm.erase(unsignedForm.find("&signature="));
  // A valid signed form with 100 KiB of padding behind it: it must be stopped by its size, with
  // 413, before its content matters.
  std::string huge = form("BUY", "mBTC 1") + "&pad=" + std::string(100 * 1024, 'x');

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reason;  // a prefix of the answer's body
  } cases[] = {
      {"unsigned", unsignedForm, 400, "Missing field: signature"},
      {"signed by another key", otherValues.Encode(), 403, "Could not validate signature"},
      {"document changed after signing", tampered, 403, "Could not validate signature"},
      {"replayed nonce", replayed, 403, "Unknown, used or expired nonce"},
      {"unknown nonce", p.bidForm("BUY", "x", "mBTC 1", "feedfeedfeedfeedfeedfeedfeedfeed"), 403, "Unknown"},
      {"malformed money", form("BUY", "BTC 1x"), 400, "Invalid price: Input doesn't match"},
      {"too many digits", form("BUY", "BTC 0.123456789"), 400, "Invalid price: Too many digits"},
      {"negative price", form("SELL", "BTC -1"), 400, "Invalid price"},
      {"unknown type", form("HOLD", "mBTC 1"), 400, "Invalid bid type"},
      {"huge form", huge, 413, "form body too large"},
      {"buy without the funds", form("BUY", "mBTC 2"), 402, "Insufficient funds"},
      {"malformed escape", "article=%zz", 400, "Malformed form"},
      // A node writes the price as its canonical text; another spelling of
      // the same amount is not the document the market rebuilds.
      {"price not in its canonical text", form("SELL", "BTC 0.001"), 403, "Could not validate signature"},
  };
  for (const auto& c : cases) {
    Reply r = p.postForm("bid", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.reason)) << c.name << ": " << r.body;
    EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  // Nothing but the first sell was booked.
  EXPECT_EQ(m.account(p).AvailableAmount, btc("mBTC 1").Amount);
  EXPECT_EQ(m.account(p).BlockedAmount, 0);
  // The sell posted at the start is the one bid on the books. Together with the unchanged balance
  // this shows that none of the refused forms left a record or blocked any money.
  EXPECT_EQ(m.store->RecentBids(100)->size(), 1u);
}

// A submitted bid: a refusal found before booking comes back at once and
// never reaches `placed`; the books' refusal (no funds) and an accepted
// bid's id reach it exactly once, once committed (the id is then readable in
// the store), also for bids submitted from many threads at once.
// Bids pipelined on one connection are answered in request order, while
// later ones are read and checked before the earlier ones are committed:
// each is booked after the one before it (the second finds the money the
// first blocked gone), and refusals found at once or by the books take
// their places in line.
TEST_P(MarketServiceTest, PipelinedBidsAreBookedAndAnsweredInOrder) {
  MarketFixture m(GetParam());
  Participant p(m.url);
  m.fund(p, "BTC 1", "d");
  // Writes the request by hand, because the point is to have several on one connection before the
  // first answer is read. Content-Length must be exact, as it is what separates one request from
  // the next.
  auto post = [](const std::string& form) {
    return fmt::format(
        "POST /bid HTTP/1.1\r\nHost: m\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: {}\r\n\r\n{}",
        form.size(), form);
  };
  std::string badSignature = p.bidForm("BUY", "x", "mBTC 100", p.nonce());
  badSignature.replace(badSignature.find("price=mBTC100"), 13, "price=mBTC200");
  // Of BTC 1 the first buy blocks mBTC 600, so the second finds only 400 and gets 402. The third
  // carries a broken signature and gets 403, and the last fits the remaining 400 exactly. Had the
  // second been checked against the balance from before the first was booked, it would have been
  // accepted.
  const std::string requests = post(p.bidForm("BUY", "x", "mBTC 600", p.nonce())) +
                               post(p.bidForm("BUY", "x", "mBTC 600", p.nonce())) + post(badSignature) +
                               post(p.bidForm("BUY", "x", "mBTC 400", p.nonce()));
  net::testing::RawClient c(static_cast<uint16_t>(std::stoi(m.service->address().substr(10))));
  ASSERT_TRUE(c.send(requests));
  std::vector<std::string> heads;
  for (const char* status : {"303", "402", "403", "303"}) {
    auto [head, body] = c.readAnswer();
    heads.push_back(head + body);
    // The first 12 characters are the protocol, a space and the three-digit status.
    EXPECT_EQ(heads.back().substr(0, 12), std::string("HTTP/1.1 ") + status) << heads.back();
  }
  // Picks the bid's id out of the raw header text, the 11 being the length of the header's name
  // with its colon and space; an answer without the header gives an empty string.
  auto key = [](const std::string& head) {
    auto at = head.find("X-Bid-Key: ");
    return at == std::string::npos ? std::string() : head.substr(at + 11, head.find("\r\n", at) - at - 11);
  };
  ASSERT_FALSE(key(heads[0]).empty());
  ASSERT_FALSE(key(heads[3]).empty());
  // Compared as numbers, since as text "10" would sort before "9". The growing id shows that the
  // first bid was also booked before the last, not just answered before it.
  EXPECT_LT(std::stoll(key(heads[0])), std::stoll(key(heads[3])));
  EXPECT_EQ(m.account(p).AvailableAmount, 0);
  EXPECT_EQ(m.account(p).BlockedAmount, btc("BTC 1").Amount);
}

TEST_P(MarketServiceTest, SubmitBidCompletesThroughPlacedOnceCommitted) {
  MarketFixture m(GetParam());
  Participant p(m.url);
  m.fund(p, "mBTC 1", "d");
  // Takes the nonce from the market directly, so this case goes through SubmitBid and PlaceBid
  // without any HTTP request.
  auto form = [&](std::string_view price) {
    return *base::ParseQuery(p.bidForm("BUY", "x", price, *m.market->Nonce()));
  };

  // Collects what one submission's callback reports, from whatever thread it runs on. It counts
  // every call but keeps the result of the first, so an unwanted second call shows up in `calls`
  // instead of overwriting the outcome.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;                        // GUARDED_BY(mutex)
    std::optional<base::Result<std::string>> result;  // GUARDED_BY(mutex): the first call's
    bool storedThere = false;             // GUARDED_BY(mutex): the bid was readable inside placed
    // Waits without a time limit, so a callback that never comes shows as a hanging test, not as a
    // failed check.
    void waitFor(int n) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return calls >= n; });
    }
  };
  // The callback keeps a reference to `out` and a plain pointer to the store, so both must outlive
  // it; for that reason each test step below waits for its outcome before going on. The return
  // value only tells whether the bid was taken in, and the books' decision comes through the
  // callback.
  auto submit = [&](base::Values values, Outcome& out) {
    return m.market->SubmitBid(values, [&out, store = m.store.get()](base::Result<PlacedBid> placed) {
      base::Result<std::string> id = placed ? base::Result<std::string>(placed->id) : base::fail(placed.error());
      // Reads the store from inside the callback, which is the moment under test: the bid must be
      // there already. A failed read counts as not stored, and the read is done before taking the
      // mutex.
      bool stored = id && store->BidJSON(*id).value_or(std::nullopt).has_value();
      std::lock_guard lock(out.mutex);
      if (++out.calls == 1) {
        out.result = std::move(id);
        out.storedThere = stored;
      }
      // Sent with the lock still held, so a waiting thread cannot get out of waitFor before this
      // call has finished with `changed`.
      out.changed.notify_all();
    });
  };

  Outcome early;
  auto unsignedForm = form("uBTC 1");
  unsignedForm.Del("signature");
  auto r = submit(unsignedForm, early);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrBadRequest));
  EXPECT_EQ(r.error().message(), "Missing field: signature");

  Outcome poor;
  // The submission itself succeeds, as form and signature are in order; that mBTC 2 exceeds the
  // mBTC 1 on the account is found only by the books, and arrives through the callback.
  ASSERT_TRUE(submit(form("mBTC 2"), poor));
  poor.waitFor(1);
  ASSERT_TRUE(poor.result && !*poor.result);
  EXPECT_TRUE(poor.result->error().is(ErrNoFunds));
  EXPECT_TRUE(poor.result->error().message().starts_with("Insufficient funds")) << poor.result->error().message();

  constexpr int kThreads = 8;
  // Sized once and never grown, because an Outcome holds a mutex and cannot be moved, and the
  // callbacks keep references to the elements.
  std::vector<Outcome> accepted(kThreads);
  std::vector<base::Values> forms;
  // The forms are signed beforehand, so the threads do nothing but submit and meet in the market
  // as closely as possible. Eight times uBTC 1 fits easily into the deposit, so none may be
  // refused.
  for (int i = 0; i < kThreads; ++i) forms.push_back(form("uBTC 1"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(submit(forms[i], accepted[i])); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (auto& out : accepted) {
    out.waitFor(1);
    std::lock_guard lock(out.mutex);
    ASSERT_TRUE(out.result && *out.result) << out.result->error().message();
    EXPECT_TRUE(out.storedThere);
    ids.insert(**out.result);
  }
  // Eight distinct ids for eight submissions: no two concurrent bids were given the same record.
  EXPECT_EQ(ids.size(), size_t(kThreads));
  // The waiting form answers the same way.
  auto waited = m.market->PlaceBid(form("mBTC 2"));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(ErrNoFunds));
  auto placed = m.market->PlaceBid(form("uBTC 1"));
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_TRUE(*m.store->BidJSON(*placed));

  // Each placed ran once, early's never.
  EXPECT_EQ(early.calls, 0);
  EXPECT_EQ(poor.calls, 1);
  for (auto& out : accepted) EXPECT_EQ(out.calls, 1);
}

TEST_P(MarketServiceTest, HostileMessagesAreRefused) {
  MarketFixture m(GetParam());
  Participant buyer(m.url), seller(m.url), stranger(m.url);
  m.fund(buyer, "BTC 1", "d");
  ASSERT_EQ(seller.placeBid("SELL", "x", "mBTC 1").status, 303);
  Reply buy = buyer.placeBid("BUY", "x", "mBTC 1");
  std::string txId = *buyer.fetch<cf::Bid>("bid/" + buy.header.get("X-Bid-Key")).Transaction;
  // A valid message of the buyer, never posted as it is: the forged case is made from it by
  // putting the seller's address in place of its own.
  std::string good = buyer.messageForm(txId, {{"acceptresult", "on"}});
  std::string forged = good;
  forged.replace(forged.find("address="), std::string::npos, "address=" + seller.address());
  // Signed for transaction 999 and used twice: sent to the real transaction it contradicts the
  // path and gives 400, sent to tx/999 it agrees with the path but finds no such record and gives
  // 404.
  std::string otherTx = buyer.messageForm("999", {{"acceptresult", "on"}});
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"signed by another than the address", "tx/" + txId, forged, 403},
      {"a stranger", "tx/" + txId, stranger.messageForm(txId, {{"acceptresult", "on"}}), 403},
      {"txid of another transaction", "tx/" + txId, otherTx, 400},
      {"unknown transaction", "tx/999", otherTx, 404},
      {"unsigned", "tx/" + txId, "acceptresult=on&txid=" + txId + "&address=" + buyer.address(), 400},
      {"upper-case argument name", "tx/" + txId, buyer.messageForm(txId, {{"ACCEPTRESULT", "on"}}), 400},
      {"seller's message from the buyer", "tx/" + txId, buyer.messageForm(txId, {{"workerurl", "http://a/"}}), 409},
  };
  for (const auto& c : cases) {
    Reply r = buyer.postForm(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_EQ(buyer.fetch<cf::Transaction>("tx/" + txId).Phase, cf::TxPhase::ESTABLISHING);
  // Refused messages must not count as changes, so the revision is still 0.
  EXPECT_EQ(buyer.fetch<cf::Transaction>("tx/" + txId).Revision, 0);
  // The refused message of a party is on record, with the rule's reason.
  auto messages = *m.store->Messages(txId);
  // Of all the refused messages, just the buyer's workerurl is stored: it was properly signed by a
  // party to the trade and failed on the transaction's rules. Those stopped earlier, by signature,
  // address or form, leave no trace on the transaction.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(messages[0].Accepted);
  EXPECT_EQ(messages[0].RejectMessage, "Invalid message type");
}

TEST_P(MarketServiceTest, SlowClientIsCutWithoutHoldingUpOthers) {
  ServiceOptions o = MarketFixture::quietOptions();
  o.server.headerTimeout = std::chrono::milliseconds(300);
  MarketFixture m(GetParam(), o);
  net::testing::RawClient slow(static_cast<uint16_t>(std::stoi(m.service->address().substr(10))));
  // The blank line that ends the headers is never sent, so the server keeps waiting for the rest
  // of the request until its 300 ms header limit runs out. The check below allows 3 s, ten times
  // the limit, to stay stable on a busy machine.
  ASSERT_TRUE(slow.send("POST /bid HTTP/1.1\r\nHost: x\r\n"));
  Participant p(m.url);
  EXPECT_EQ(p.get("nonce").status, 200);  // served meanwhile
  EXPECT_TRUE(slow.closedByPeer(std::chrono::seconds(3)));
}

TEST_P(MarketServiceTest, DepositAddressRequestIsAnsweredWithASignedMessage) {
  MarketFixture m(GetParam());
  Participant p(m.url), other(m.url);
  // The participant is always p, while the signer varies. The signature covers the text up to the
  // signer; the action is appended after it and is not part of the signed document.
  auto requestForm = [&](const Participant& signer, std::string nonce) {
    std::string doc = "nonce=" + nonce + "&participant=" + p.address() + "&signer=" + signer.address();
    return doc + "&signature=" + base::queryEscape(*signer.key().SignMessage(doc)) + "&action=requestdepositaddress";
  };
  // Another participant's valid signature is not enough: only the account's own address may ask
  // for its deposit address.
  EXPECT_EQ(p.postForm("account/" + p.address(), requestForm(other, p.nonce())).status, 403);
  std::string nonce = p.nonce();
  Reply r = p.postForm("account/" + p.address(), requestForm(p, nonce));
  ASSERT_EQ(r.status, 303) << r.body;
  // Built and signed anew, but with the nonce already spent, so the 403 is due to the nonce.
  EXPECT_EQ(p.postForm("account/" + p.address(), requestForm(p, nonce)).status, 403);  // replay

  Reply acc = p.get("account/" + p.address(), {{"Accept", "application/json"}});
  ASSERT_EQ(acc.status, 200);
  cf::ParticipantAccount account;
  ASSERT_TRUE(account.UnmarshalJSON(acc.body));
  // DepositInfo is itself a form-encoded signed message. It has to verify with the market's
  // address and not with the participant's, and it repeats the request's nonce, by which a
  // participant can tie the answer to its own request.
  auto values = base::ParseQuery(account.DepositInfo);
  ASSERT_TRUE(values);
  cf::DepositAddressMessage msg;
  msg.FromValues(*values);
  EXPECT_TRUE(msg.VerifyWith(m.market->TrustedAddress()));
  EXPECT_FALSE(msg.VerifyWith(p.address()));
  EXPECT_EQ(msg.Participant, p.address());
  EXPECT_EQ(msg.Nonce, nonce);
  EXPECT_TRUE(isAddress(msg.DepositAddress));
  EXPECT_NE(msg.DepositAddress, m.market->TrustedAddress());
  Reply page = p.get("deposit/" + p.address());
  EXPECT_NE(page.body.find(msg.DepositAddress), std::string::npos);
}

TEST_P(MarketServiceTest, DepositWithTheSameIdBooksOnce) {
  MarketFixture m(GetParam());
  Participant p(m.url);
  m.fund(p, "BTC 1", "same");
  // Booking the same deposit again reports success, so a caller unsure of its first attempt can
  // simply repeat it; the balance stays at BTC 1. The same uid with another amount is an error, as
  // the next step shows.
  m.fund(p, "BTC 1", "same");
  EXPECT_EQ(m.account(p).AvailableAmount, btc("BTC 1").Amount);
  auto different = m.market->BookDeposit(p.address(), btc("BTC 2"), "same");
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().message(), "A different deposit exists already with uid same.");
  for (const char* amount : {"BTC 0", "BTC -1"}) EXPECT_FALSE(m.market->BookDeposit(p.address(), btc(amount), "other"));
  EXPECT_EQ(m.account(p).AvailableAmount, btc("BTC 1").Amount);
  auto deposits = *m.store->Deposits(p.address(), 10);
  ASSERT_EQ(deposits.size(), 1u);
  EXPECT_EQ(deposits[0].first, "same");
  EXPECT_TRUE(deposits[0].second.Verify(m.market->TrustedAddress()));  // signed by the trusted account
  Reply page = p.get("deposit/" + p.address());
  EXPECT_NE(page.body.find("<td>same</td><td>BTC 1</td>"), std::string::npos) << page.body;
}

// 16 participants at once: every accepted bid is booked, none is lost, and
// each buyer's blocked money is exactly what its open bids and transactions hold.
TEST_P(MarketServiceTest, SixteenParticipantsAtOnceLoseNoUpdate) {
  MarketFixture m(GetParam());
  constexpr int kThreads = 16, kBids = 12;
  std::vector<std::unique_ptr<Participant>> ps;
  for (int i = 0; i < kThreads; ++i) {
    ps.push_back(std::make_unique<Participant>(m.url));
    m.fund(*ps.back(), "BTC 1", "d" + std::to_string(i));
  }
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kBids; ++j) {
        bool buy = (i + j) % 2 == 0;
        // Spreads the prices over mBTC 1 to 5, so that some pairs match and others do not: i = 1,
        // j = 2 gives 1 + 13 % 5 = 4, and as 1 + 2 is odd it is a sell. Each participant makes 6
        // buys of at most mBTC 5, 30 in all out of 1000, so no bid can fail for lack of funds.
        std::string price = fmt::format("mBTC {}", 1 + (i * 7 + j * 3) % 5);
        Reply r = ps[i]->placeBid(buy ? "BUY" : "SELL", "art", price);
        if (r.status == 303) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kThreads * kBids);
  auto bids = *m.store->RecentBids(1000);
  EXPECT_EQ(bids.size(), size_t(kThreads * kBids));
  auto txs = *m.store->RecentTransactions(1000);
  // Without a single match the sums below would prove little.
  EXPECT_GT(txs.size(), 0u);
  std::map<std::string, int64_t> blocked, received;
  for (const auto& [id, b] : bids) {
    // An open buy holds its own price. Once matched it is left out here, because its money is then
    // held by the transaction, at the transaction's price.
    if (b.Type == cf::BidType::BUY && b.State == cf::BidState::PLACED) blocked[b.Participant] += b.Price.Amount;
    if (b.State == cf::BidState::MATCHED) {
      EXPECT_TRUE(b.Transaction);
    }
  }
  for (const auto& [id, t] : txs) {
    // The clock is not moved and nothing is swept in this case, so every transaction is still open
    // and still holds the buyer's money. That is also why each account's available and blocked
    // amounts must add up to its deposit.
    blocked[t.Buyer] += t.Price.Amount;
    EXPECT_NE(t.Buyer, t.Seller);
  }
  int64_t total = 0;
  for (const auto& p : ps) {
    auto a = m.account(*p);
    EXPECT_EQ(a.BlockedAmount, blocked[p->address()]) << p->address();
    EXPECT_EQ(a.AvailableAmount + a.BlockedAmount, btc("BTC 1").Amount);
    total += a.AvailableAmount + a.BlockedAmount;
  }
  EXPECT_EQ(total, kThreads * btc("BTC 1").Amount);
}

// After a random mix of bids, matches, messages and retirements, the books
// balance: no balance goes negative, nothing stays blocked once everything
// is retired, and the money in the accounts equals the deposits (no fee).
TEST_P(MarketServiceTest, RandomisedTradingKeepsTheBooksBalanced) {
  MarketFixture m(GetParam());
  // A fixed seed gives the same draws on each run, so a failure can be looked at again.
  std::mt19937 rng(7);
  constexpr int kPeople = 6;
  std::vector<std::unique_ptr<Participant>> ps;
  for (int i = 0; i < kPeople; ++i) {
    ps.push_back(std::make_unique<Participant>(m.url));
    m.fund(*ps.back(), "mBTC 20", "d" + std::to_string(i));
  }
  for (int round = 0; round < 60; ++round) {
    Participant& p = *ps[rng() % kPeople];
    // Half of the rounds place a bid, the others have a recent transaction accepted by its buyer.
    // Refusals are expected in both, as funds run out and transactions may be closed already, so
    // the answers are ignored and only the final balances count.
    int action = rng() % 4;
    if (action < 2) {
      (void)p.placeBid(action == 0 ? "BUY" : "SELL", rng() % 2 ? "a" : "b", fmt::format("mBTC {}", 1 + rng() % 4));
    } else {
      auto txs = *m.store->RecentTransactions(5);
      if (!txs.empty()) {
        const auto& [id, tx] = txs[rng() % txs.size()];
        Participant* buyer = nullptr;
        for (auto& q : ps) {
          if (q->address() == tx.Buyer) buyer = q.get();
        }
        if (buyer != nullptr) (void)buyer->send(id, {{"acceptresult", "on"}});
      }
    }
    if (rng() % 5 == 0) {
      // Steps of 0 to 119 s around the first deadline of 60 s let some trades lapse and others be
      // paid, so money goes both back to buyers and on to sellers.
      m.offset += rng() % 120;
      ASSERT_TRUE(m.market->Sweep());
    }
  }
  // An hour is past the 600 s life of a bid and past any deadline these trades can have, so the
  // last sweep ends everything still open.
  m.offset += 3600;
  ASSERT_TRUE(m.market->Sweep());
  int64_t total = 0;
  for (const auto& p : ps) {
    auto a = m.account(*p);
    EXPECT_GE(a.AvailableAmount, 0);
    EXPECT_EQ(a.BlockedAmount, 0);  // everything retired or expired
    total += a.AvailableAmount;
  }
  // Trading only moves money between the six accounts, so their sum must still be the mBTC 120
  // deposited.
  EXPECT_EQ(total, kPeople * btc("mBTC 20").Amount);
}

// The market's phase grants (-transmit-time, -work-time, -verify-time):
// each phase extends the deadline by its own setting, and a transaction
// whose transmission outlasts its grant is retired with the buyer's money
// given back.
TEST_P(MarketServiceTest, PhaseGrantsOfTheMarketSetTheDeadlines) {
  MarketOptions o;
  o.phaseGrants = {std::chrono::seconds(2), std::chrono::seconds(3), std::chrono::seconds(4)};
  MarketFixture m(GetParam(), MarketFixture::quietOptions(), o);
  Participant buyer(m.url), seller(m.url);
  m.fund(buyer, "BTC 1", "d");
  // Matches a fresh pair of bids and brings the transaction to TRANSMITTING; returns its id and
  // the hex secret the seller needs for its next message. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  auto trade = [&] {
    EXPECT_EQ(seller.placeBid("SELL", "x", "mBTC 5").status, 303);
    Reply buy = buyer.placeBid("BUY", "x", "mBTC 5");
    EXPECT_EQ(buy.status, 303);
    std::string txId = *buyer.fetch<cf::Bid>("bid/" + buy.header.get("X-Bid-Key")).Transaction;
    std::string secret(32, 's');
    auto workHash = base::sha256("the work");
    std::string workSecretHash =
        hexOf(base::sha256(std::string(reinterpret_cast<const char*>(workHash.data()), 32) + secret));
    EXPECT_EQ(buyer.send(txId, {{"workhash", hexOf(workHash)}, {"worksecrethash", workSecretHash}}).status, 303);
    EXPECT_EQ(seller.send(txId, {{"workerurl", "http://127.0.0.1:9/w"}}).status, 303);
    return std::pair{txId, base::hexEncode(secret)};
  };

  // A whole trade: 60 s from the match, then 2, 3 and 4 s more.
  auto [txId, secret] = trade();
  auto tx = buyer.fetch<cf::Transaction>("tx/" + txId);
  EXPECT_EQ(tx.Phase, cf::TxPhase::TRANSMITTING);
  // 60 s from the match plus the 2 s transmission grant. The later checks add 3 for the work (65)
  // and 4 for the verification (69), all counted from the same match.
  EXPECT_EQ(tx.Timeout, after(tx.Matched, 62));
  ASSERT_EQ(seller.send(txId, {{"buyersecret", secret}}).status, 303);
  EXPECT_EQ(buyer.fetch<cf::Transaction>("tx/" + txId).Timeout, after(tx.Matched, 65));
  auto resultHash = hexOf(base::sha256("encrypted result"));
  ASSERT_EQ(seller
                .send(txId, {{"encresulthash", resultHash},
                             {"encresulthashsig", *buyer.key().SignMessage(resultHash)},
                             {"encresultkey", std::string(64, 'a')}})
                .status,
            303);
  EXPECT_EQ(buyer.fetch<cf::Transaction>("tx/" + txId).Timeout, after(tx.Matched, 69));
  ASSERT_EQ(buyer.send(txId, {{"acceptresult", "on"}}).status, 303);
  ASSERT_TRUE(m.market->Sweep());
  EXPECT_EQ(m.account(seller).AvailableAmount, btc("mBTC 5").Amount);

  // A transmission that takes longer than its 2 s: the seller's next
  // message comes too late and the sweep gives the buyer its money back.
  auto [lateTx, lateSecret] = trade();
  tx = buyer.fetch<cf::Transaction>("tx/" + lateTx);
  // Moves the clock by exactly the time left, 62 s here, so the message arrives on the deadline
  // itself and is late already. Its secret is the right one, which leaves the time as the only
  // reason for the refusal.
  m.offset += (tx.Timeout.instant - m.market->now().instant) / std::chrono::seconds(1);
  Reply late = seller.send(lateTx, {{"buyersecret", lateSecret}});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "Transaction no longer active\n");
  ASSERT_TRUE(m.market->Sweep());
  EXPECT_EQ(buyer.fetch<cf::Transaction>("tx/" + lateTx).State, cf::TxState::RETIRED);
  EXPECT_EQ(m.account(buyer).BlockedAmount, 0);
  EXPECT_EQ(m.account(buyer).AvailableAmount, btc("BTC 1").Amount - btc("mBTC 5").Amount);
  EXPECT_EQ(m.account(seller).AvailableAmount, btc("mBTC 5").Amount);
}

// Matches a sell of `seller` with a buy of `buyer` (price mBTC 5) and
// brings the transaction to WORKING; its id.
std::string workingTrade(Participant& buyer, Participant& seller) {
  EXPECT_EQ(seller.placeBid("SELL", "x", "mBTC 5").status, 303);
  Reply buy = buyer.placeBid("BUY", "x", "mBTC 5");
  EXPECT_EQ(buy.status, 303) << buy.body;
  auto bid = buyer.fetch<cf::Bid>("bid/" + buy.header.get("X-Bid-Key"));
  EXPECT_TRUE(bid.Transaction);
  std::string txId = bid.Transaction.value_or("");
  std::string secret(32, 's');
  auto workHash = base::sha256("the work of " + txId);
  std::string workSecretHash =
      hexOf(base::sha256(std::string(reinterpret_cast<const char*>(workHash.data()), 32) + secret));
  EXPECT_EQ(buyer.send(txId, {{"workhash", hexOf(workHash)}, {"worksecrethash", workSecretHash}}).status, 303);
  EXPECT_EQ(seller.send(txId, {{"workerurl", "http://127.0.0.1:9/w"}}).status, 303);
  EXPECT_EQ(seller.send(txId, {{"buyersecret", base::hexEncode(secret)}}).status, 303);
  return txId;
}

// The arguments of a transmit-finished message with a receipt `buyer`
// signed over the hash of `result`.
std::map<std::string, std::string> finishedWith(const Participant& buyer, std::string_view result) {
  std::string hash = hexOf(base::sha256(result));
  return {{"encresulthash", hash},
          {"encresulthashsig", *buyer.key().SignMessage(hash)},
          {"encresultkey", std::string(64, 'a')}};
}

Reply transmitFinished(Participant& seller, const std::string& txId, const Participant& buyer, std::string_view result) {
  return seller.send(txId, finishedWith(buyer, result));
}

// A seller that replays the receipt of an earlier trade with the same buyer
// is refused, also once the market has been restarted on its file: the
// transaction stays WORKING with no receipt and no key, so at its deadline
// the buyer gets its money back instead of paying twice for one result. An
// honest receipt still finishes the refused transaction.
TEST_P(MarketServiceTest, AReceiptPaysForOneTransactionOnly) {
  MarketFixture m(GetParam(), MarketFixture::quietOptions(), {}, true);
  Participant buyer(m.url), seller(m.url);
  m.fund(buyer, "mBTC 20", "d");
  std::string first = workingTrade(buyer, seller);
  ASSERT_EQ(transmitFinished(seller, first, buyer, "first result").status, 303);

  std::string second = workingTrade(buyer, seller);
  // Taken before the replay, so that the refused message can be shown to leave revision and
  // deadline alone.
  auto before = buyer.fetch<cf::Transaction>("tx/" + second);
  // Checks the transaction and its latest message together: the refusal goes on record with its
  // reason, while the transaction itself keeps its phase and receives neither receipt nor key.
  auto refusedUnchanged = [&](const std::string& txId, const cf::Transaction& was) {
    auto tx = buyer.fetch<cf::Transaction>("tx/" + txId);
    EXPECT_EQ(tx.Phase, cf::TxPhase::WORKING);
    EXPECT_EQ(tx.Revision, was.Revision);
    EXPECT_EQ(tx.Timeout, was.Timeout);
    EXPECT_FALSE(tx.EncryptedResultReceipt);
    EXPECT_FALSE(tx.ResultDecryptionKey);
    auto messages = *m.store->Messages(txId);
    ASSERT_FALSE(messages.empty());
    EXPECT_FALSE(messages.back().Accepted);
    EXPECT_EQ(messages.back().RejectMessage, "Receipt already used by another transaction");
  };
  Reply replayed = transmitFinished(seller, second, buyer, "first result");
  EXPECT_EQ(replayed.status, 409);
  EXPECT_EQ(replayed.body, "Receipt already used by another transaction\n");
  refusedUnchanged(second, before);

  m.restart();
  // The participants still hold the old address; the restarted service listens on a new port.
  buyer.setBase(m.url);
  seller.setBase(m.url);
  std::string third = workingTrade(buyer, seller);
  auto thirdBefore = buyer.fetch<cf::Transaction>("tx/" + third);
  for (const auto& txId : {second, third}) {
    Reply again = transmitFinished(seller, txId, buyer, "first result");
    EXPECT_EQ(again.status, 409) << txId;
    EXPECT_EQ(again.body, "Receipt already used by another transaction\n") << txId;
  }
  refusedUnchanged(second, before);
  refusedUnchanged(third, thirdBefore);
  // The second trade's own receipt is honest; it holds for that trade alone.
  ASSERT_EQ(transmitFinished(seller, second, buyer, "second result").status, 303);
  EXPECT_EQ(buyer.fetch<cf::Transaction>("tx/" + second).Phase, cf::TxPhase::UNVERIFIED);
  EXPECT_EQ(transmitFinished(seller, third, buyer, "second result").status, 409);

  // Past every deadline: two results paid for, the third trade's money back.
  m.offset += 3600;
  ASSERT_TRUE(m.market->Sweep());
  // The first two trades were left UNVERIFIED, and at their deadline the seller is paid although
  // the buyer never answered. The third was still WORKING, so its mBTC 5 return to the buyer: 20
  // less twice 5 leaves mBTC 10.
  EXPECT_EQ(m.account(seller).AvailableAmount, 2 * btc("mBTC 5").Amount);
  EXPECT_EQ(m.account(buyer).AvailableAmount, btc("mBTC 10").Amount);
  EXPECT_EQ(m.account(buyer).BlockedAmount, 0);
}

// Two transactions of one buyer finishing at the same moment with the same
// receipt (two sellers, each sending its message from its own thread): one
// is accepted, the other refused, in every round.
TEST_P(MarketServiceTest, TransactionsRacingWithOneReceiptAcceptItOnce) {
  MarketFixture m(GetParam());
  Participant buyer(m.url), sellerA(m.url), sellerB(m.url);
  // Nothing is swept here, so every trade keeps its money blocked: 4 rounds of two trades at mBTC
  // 5 need mBTC 40.
  m.fund(buyer, "mBTC 100", "d");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // The first trade is fully matched before the second seller bids, so each buy meets the
    // intended seller.
    std::string txA = workingTrade(buyer, sellerA), txB = workingTrade(buyer, sellerB);
    // A new result text in each round, since the receipt of the round before is already used.
    auto receipt = finishedWith(buyer, "result of round " + std::to_string(round));
    // Holds each thread until the other has arrived, so that the two messages reach the market as
    // close together as possible.
    std::latch go(2);
    int statusA = 0, statusB = 0;
    std::thread a([&] {
      go.arrive_and_wait();
      statusA = sellerA.send(txA, receipt).status;
    });
    std::thread b([&] {
      go.arrive_and_wait();
      statusB = sellerB.send(txB, receipt).status;
    });
    a.join();
    b.join();
    // Either seller may win, so the two statuses are compared without regard to order. Each was
    // written by one thread and is read after both joins.
    EXPECT_EQ(std::multiset<int>({statusA, statusB}), std::multiset<int>({303, 409}));
    int unverified = 0;
    for (const auto& txId : {txA, txB}) {
      unverified += buyer.fetch<cf::Transaction>("tx/" + txId).Phase == cf::TxPhase::UNVERIFIED;
    }
    // The stored phases must agree with the answers: one transaction moved on, and the refused one
    // did not.
    EXPECT_EQ(unverified, 1);
  }
}

}  // namespace
}  // namespace fenwox::market
