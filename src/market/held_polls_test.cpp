// Held polls over HTTP on 127.0.0.1: conditional polls with "Prefer: wait"
// sent on connections of their own, answered when their record changes, when
// their wait ends, when their client goes or the service stops, or at once.
#include "market/held_polls.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "market/service.h"
#include "market/sqlite_store.h"
#include "market/test_participant.h"
#include "metrics/scrape.h"
#include "net/test_util.h"
#include "testing/temp_dir.h"

namespace fenwox::market {
namespace {

namespace cf = common::fenwox;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Participant;
using testing::Reply;

// A market on an in-memory database whose service holds polls up to `maxWait`.
struct PollMarket {
  explicit PollMarket(std::chrono::seconds maxWait = 30s, size_t maxHeldPolls = 200000) {
    key = *LoadOrCreateTrustedKey(dir / "trusted.wif");
    store = std::move(*SqliteMarketStore::open(":memory:"));
    MarketOptions mo;
    mo.clock = [this] { return base::Time::utc(base::Instant(1800000000 + offset.load(), 0)); };
    market = std::make_unique<Market>(*store, key, mo);
    ServiceOptions o;
    o.sweepInterval = std::chrono::hours(1);
    o.maxWait = maxWait;
    o.maxHeldPolls = maxHeldPolls;
    service = std::make_unique<MarketService>(*market, o);
    EXPECT_TRUE(service->start("127.0.0.1", 0));
    std::string address = service->address();
    port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    url = "http://" + address + "/";
  }
  int64_t held() const { return market->metrics().heldPolls().value(); }
  uint64_t wakes() const { return market->metrics().heldPollWakes().value(); }
  // Waits (bounded) until exactly `n` polls are held.
  bool holding(int64_t n) const {
    for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
      if (held() == n) return true;
    }
    return false;
  }
  void fund(const Participant& p) {
    ASSERT_TRUE(market->BookDeposit(p.address(), *common::money::ParseMoney("BTC 1"), "d-" + p.address()));
  }

  fenwox::testing::TempDir dir;
  std::atomic<int64_t> offset{0};  // the market's clock, in seconds after its start
  std::unique_ptr<SqliteMarketStore> store;
  KeyPairPtr key;
  std::unique_ptr<Market> market;
  std::unique_ptr<MarketService> service;
  uint16_t port = 0;
  std::string url;
};

// The entity tag a JSON GET of `path` answers with.
std::string tagOf(Participant& p, const std::string& path) {
  return p.get(path, {{"Accept", "application/json"}}).header.get("ETag");
}

// An id from a placed bid's answer.
std::string placed(const Reply& r) {
  EXPECT_EQ(r.status, 303) << r.body;
  return r.header.get("X-Bid-Key");
}

// A conditional JSON poll on a connection of its own; its answer is read later.
class RawPoll {
 public:
  RawPoll(uint16_t port, const std::string& path, const std::string& etag, const std::string& fields) : c_(port) {
    EXPECT_TRUE(c_.send(fmt::format(
        "GET /{} HTTP/1.1\r\nHost: market\r\nAccept: application/json\r\nIf-None-Match: {}\r\n{}\r\n", path, etag,
        fields)));
  }
  // The answer (status 0 when none came within 5 s).
  Reply answer() {
    auto [head, body] = c_.readAnswer();
    Reply r;
    if (head.size() < 12) return r;
    r.status = std::stoi(head.substr(9, 3));
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      size_t end = head.find("\r\n", at);
      std::string line = head.substr(at, end - at);
      at = end + 2;
      auto colon = line.find(": ");
      if (colon != std::string::npos) r.header.add(line.substr(0, colon), line.substr(colon + 2));
    }
    r.body = std::move(body);
    return r;
  }
  // True when nothing arrives for `d`.
  bool quietFor(std::chrono::milliseconds d) { return c_.readUntil("\r\n", d).empty(); }
  void close() { c_.close(); }

 private:
  net::testing::RawClient c_;
};

// A sell bid stays PLACED while a poll holds on it; the buy that matches it
// answers that poll at once with the new version, and no poll of another
// record; the service's stop answers the one left with 304.
TEST(HeldPolls, BidPollIsAnsweredWhenTheBidIsMatched) {
  PollMarket m;
  Participant seller(m.url), buyer(m.url), other(m.url);
  m.fund(buyer);
  std::string sellId = placed(seller.placeBid("SELL", "work", "mBTC 1"));
  std::string otherId = placed(other.placeBid("SELL", "other work", "mBTC 1"));
  std::string sellTag = tagOf(seller, "bid/" + sellId), otherTag = tagOf(other, "bid/" + otherId);
  RawPoll sellPoll(m.port, "bid/" + sellId, sellTag, "Prefer: wait=20\r\n");
  RawPoll otherPoll(m.port, "bid/" + otherId, otherTag, "Prefer: wait=20\r\n");
  ASSERT_TRUE(m.holding(2));
  EXPECT_TRUE(sellPoll.quietFor(20ms));

  placed(buyer.placeBid("BUY", "work", "mBTC 2"));
  Reply woken = sellPoll.answer();
  ASSERT_EQ(woken.status, 200) << woken.body;
  EXPECT_EQ(woken.header.get("Preference-Applied"), "wait=20");
  EXPECT_EQ(woken.header.get("Content-Type"), "application/json");
  EXPECT_NE(woken.header.get("ETag"), sellTag);
  EXPECT_EQ(woken.header.get("ETag"), tagOf(seller, "bid/" + sellId));
  cf::Bid bid;
  ASSERT_TRUE(bid.UnmarshalJSON(woken.body)) << woken.body;
  EXPECT_EQ(bid.State, cf::BidState::MATCHED);
  EXPECT_TRUE(bid.Transaction);

  EXPECT_TRUE(otherPoll.quietFor(100ms));
  EXPECT_EQ(m.held(), 1);
  EXPECT_EQ(m.wakes(), 1u);
  m.service->stop();
  Reply left = otherPoll.answer();
  EXPECT_EQ(left.status, 304);
  EXPECT_EQ(left.header.get("ETag"), otherTag);
  EXPECT_EQ(left.header.get("Preference-Applied"), "wait=20");
  EXPECT_EQ(m.held(), 0);
}

// One message to a transaction answers every poll held on it, each with the
// new version; /metrics shows the gauge back at 0 and the wakes counted.
TEST(HeldPolls, ManyPollsOfATransactionAreAnsweredByOneMessage) {
  PollMarket m;
  Participant seller(m.url), buyer(m.url);
  m.fund(buyer);
  placed(seller.placeBid("SELL", "work", "mBTC 1"));
  std::string buyId = placed(buyer.placeBid("BUY", "work", "mBTC 2"));
  std::string txId = *buyer.fetch<cf::Bid>("bid/" + buyId).Transaction;
  std::string tag = tagOf(buyer, "tx/" + txId);
  constexpr int kPolls = 16;
  std::vector<std::unique_ptr<RawPoll>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::make_unique<RawPoll>(m.port, "tx/" + txId, tag, "Prefer: respond-async, wait=10\r\n"));
  }
  ASSERT_TRUE(m.holding(kPolls));
  Reply sent = buyer.send(txId, {{"workhash", std::string(64, '1')}, {"worksecrethash", std::string(64, '2')}});
  ASSERT_EQ(sent.status, 303) << sent.body;
  std::string newTag = tagOf(buyer, "tx/" + txId);
  ASSERT_NE(newTag, tag);
  for (auto& p : polls) {
    Reply r = p->answer();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header.get("ETag"), newTag);
    EXPECT_EQ(r.header.get("Preference-Applied"), "wait=10");
    cf::Transaction tx;
    ASSERT_TRUE(tx.UnmarshalJSON(r.body)) << r.body;
    EXPECT_EQ(tx.Phase, cf::TxPhase::BUYER_ESTABLISHED);
  }
  std::string scrape = buyer.get("metrics").body;
  EXPECT_EQ(metrics::sampleValue(scrape, "fenwox_market_held_polls"), 0) << scrape;
  EXPECT_EQ(metrics::sampleValue(scrape, "fenwox_market_held_poll_wakes_total"), kPolls) << scrape;
}

// The market caps the wait: a poll asking for 100 s gets 304 after the cap
// of 1 s, and says so in Preference-Applied (several Prefer fields too).
TEST(HeldPolls, PollEndsWith304AfterTheCappedWait) {
  PollMarket m(1s);
  Participant seller(m.url);
  std::string id = placed(seller.placeBid("SELL", "work", "mBTC 1"));
  std::string tag = tagOf(seller, "bid/" + id);
  auto start = Clock::now();
  RawPoll one(m.port, "bid/" + id, tag, "Prefer: wait=100\r\n");
  RawPoll two(m.port, "bid/" + id, tag, "Prefer: respond-async\r\nPrefer: WAIT=100; x=y\r\n");
  ASSERT_TRUE(m.holding(2));
  for (RawPoll* p : {&one, &two}) {
    Reply r = p->answer();
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.header.get("ETag"), tag);
    EXPECT_EQ(r.header.get("Preference-Applied"), "wait=1");
  }
  auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(m.held(), 0);
  EXPECT_EQ(m.wakes(), 0u);
}

// The sweep's changes wake polls too: a bid that expires, a transaction
// retired at its deadline.
TEST(HeldPolls, SweepExpiryAndDeadlinesAnswerPolls) {
  PollMarket m;
  Participant seller(m.url), buyer(m.url), lone(m.url);
  m.fund(buyer);
  placed(seller.placeBid("SELL", "work", "mBTC 1"));
  std::string buyId = placed(buyer.placeBid("BUY", "work", "mBTC 2"));
  std::string txId = *buyer.fetch<cf::Bid>("bid/" + buyId).Transaction;
  m.offset += 540;  // the lone bid outlives the transaction's deadline
  std::string loneId = placed(lone.placeBid("SELL", "lone work", "mBTC 1"));
  RawPoll txPoll(m.port, "tx/" + txId, tagOf(buyer, "tx/" + txId), "Prefer: wait=20\r\n");
  RawPoll bidPoll(m.port, "bid/" + loneId, tagOf(lone, "bid/" + loneId), "Prefer: wait=20\r\n");
  ASSERT_TRUE(m.holding(2));

  ASSERT_TRUE(m.market->Sweep());  // past the transaction's deadline of 60 s
  Reply retired = txPoll.answer();
  ASSERT_EQ(retired.status, 200);
  cf::Transaction tx;
  ASSERT_TRUE(tx.UnmarshalJSON(retired.body));
  EXPECT_EQ(tx.State, cf::TxState::RETIRED);
  EXPECT_TRUE(bidPoll.quietFor(20ms));

  m.offset += 600;
  ASSERT_TRUE(m.market->Sweep());
  Reply expired = bidPoll.answer();
  ASSERT_EQ(expired.status, 200);
  cf::Bid bid;
  ASSERT_TRUE(bid.UnmarshalJSON(expired.body));
  EXPECT_EQ(bid.State, cf::BidState::EXPIRED);
  EXPECT_EQ(m.wakes(), 2u);
}

// A client that goes away frees its poll's place at once; the polls left
// are still answered by the next change.
TEST(HeldPolls, ClosedClientFreesItsPlace) {
  PollMarket m;
  Participant seller(m.url), buyer(m.url);
  m.fund(buyer);
  std::string id = placed(seller.placeBid("SELL", "work", "mBTC 1"));
  std::string tag = tagOf(seller, "bid/" + id);
  RawPoll gone1(m.port, "bid/" + id, tag, "Prefer: wait=20\r\n");
  RawPoll gone2(m.port, "bid/" + id, tag, "Prefer: wait=20\r\n");
  RawPoll stays(m.port, "bid/" + id, tag, "Prefer: wait=20\r\n");
  ASSERT_TRUE(m.holding(3));
  gone1.close();
  gone2.close();
  ASSERT_TRUE(m.holding(1));
  placed(buyer.placeBid("BUY", "work", "mBTC 2"));
  EXPECT_EQ(stays.answer().status, 200);
  EXPECT_EQ(m.held(), 0);
  EXPECT_EQ(m.wakes(), 1u);
}

// Polls that are not held are answered at once, as without held polls, and
// without Preference-Applied: no Prefer, a wait of 0 or an unusable one, a
// tag that is not current, a page, a service that holds none, and a poll
// beyond the bound of held polls.
TEST(HeldPolls, PollsNotHeldAreAnsweredAtOnce) {
  PollMarket m(5s, 1);  // a held poll would take 5 s
  Participant p(m.url);
  std::string id = placed(p.placeBid("SELL", "work", "mBTC 1"));
  std::string tag = tagOf(p, "bid/" + id);
  struct Case {
    const char* name;
    std::map<std::string, std::string> header;
    int status;
  } cases[] = {
      {"no Prefer", {{"Accept", "application/json"}, {"If-None-Match", tag}}, 304},
      {"wait=0", {{"Accept", "application/json"}, {"If-None-Match", tag}, {"Prefer", "wait=0"}}, 304},
      {"unusable wait", {{"Accept", "application/json"}, {"If-None-Match", tag}, {"Prefer", "wait=soon"}}, 304},
      {"tag not current", {{"Accept", "application/json"}, {"If-None-Match", "\"old\""}, {"Prefer", "wait=5"}}, 200},
      {"page", {{"If-None-Match", tag}, {"Prefer", "wait=5"}}, 200},
  };
  auto check = [&](Participant& client, const Case& c) {
    auto start = Clock::now();
    Reply r = client.get("bid/" + id, c.header);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
    EXPECT_FALSE(r.header.has("Preference-Applied")) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(r.header.get("ETag"), tag) << c.name;
    }
  };
  for (const auto& c : cases) check(p, c);

  RawPoll holding(m.port, "bid/" + id, tag, "Prefer: wait=5\r\n");
  ASSERT_TRUE(m.holding(1));
  check(p, {"beyond the bound", {{"Accept", "application/json"}, {"If-None-Match", tag}, {"Prefer", "wait=5"}}, 304});

  PollMarket off(0s);
  Participant q(off.url);
  std::string offId = placed(q.placeBid("SELL", "work", "mBTC 1"));
  id = offId;
  tag = tagOf(q, "bid/" + offId);
  check(q, {"holding off", {{"Accept", "application/json"}, {"If-None-Match", tag}, {"Prefer", "wait=5"}}, 304});
}

}  // namespace
}  // namespace fenwox::market
