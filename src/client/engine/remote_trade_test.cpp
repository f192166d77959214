// The remote part of a trade against the project's own HTTP server playing
// the market with scripted answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/scope_guard.h"
#include "base/sha256.h"
#include "base/task.h"
#include "client/engine/activity_manager.h"
#include "client/engine/trade.h"
#include "client/engine/watchdog.h"
#include "client/testing/testing_util.h"
#include "common/bitcoin/keypair.h"
#include "common/protocol/holding_record.h"
#include "common/protocol/market.h"
#include "common/protocol/scripted_market.h"
#include "common/protocol/service.h"
#include "oxel/ram/storage.h"

namespace fenwox::client {
namespace {

using common::fenwox::Bid;
using common::fenwox::BidState;
using common::fenwox::Thash;
using common::fenwox::Transaction;
using common::fenwox::TxPhase;
using common::fenwox::TxState;
using common::protocol::testing::HoldingRecord;
using common::protocol::testing::ScriptedMarket;
using Seen = ScriptedMarket::Seen;
using namespace std::chrono_literals;

std::string bidJSON(BidState state, std::optional<std::string> tx = std::nullopt) {
  Bid b;
  b.State = state;
  b.Transaction = std::move(tx);
  return b.MarshalJSON();
}

std::string txJSON(TxPhase phase, TxState state = TxState::ACTIVE) {
  Transaction t;
  t.Phase = phase;
  t.State = state;
  return t.MarshalJSON();
}

// Answers the n-th request (from 0) with answers[min(n, last)].
struct Sequence {
  std::vector<ScriptedMarket::Script> answers;
  std::shared_ptr<std::atomic<size_t>> count = std::make_shared<std::atomic<size_t>>(0);
  ScriptedMarket::Script script() const {
    return [a = answers, c = count](net::ResponseWriter& w, const Seen& s) {
      size_t n = c->fetch_add(1);
      a[std::min(n, a.size() - 1)](w, s);
    };
  }
};

ScriptedMarket::Script json(std::string body, std::string etag) {
  return ScriptedMarket::reply(200, std::move(body), {{"ETag", std::move(etag)}, {"Content-Type", "application/json"}});
}

// Whether a token of `pool` (limit 1) can be taken now; gives it back.
bool tokenFree(ActivityManager& m, const std::string& pool) {
  base::Context ctx;
  base::Signal done;
  auto canceller = base::spawn("cancel", [&] {
    if (!done.waitFor(200ms)) ctx.cancel();
  });
  bool got = static_cast<bool>(m.checkoutToken(ctx, pool, 1));
  done.fire();
  canceller.join();
  if (got) m.returnToken(pool);
  return got;
}

class RemoteTradeTest : public ::testing::Test {
 protected:
  RemoteTradeTest() {
    common::protocol::setServiceURL(market.url());
    market.on("/nonce", ScriptedMarket::reply(200, "N1"));
  }
  ~RemoteTradeTest() override { common::protocol::setServiceURL(savedURL); }

  std::unique_ptr<Trade> trade(BidType type, std::string article = "art") {
    Trade::Init i;
    i.manager = &manager;
    i.key = ++lastKey;
    i.bidType = type;
    i.article = ArticleId(std::move(article));
    i.identity = identity;
    i.now = base::Time::now();
    auto t = std::make_unique<Trade>(std::move(i));
    EXPECT_TRUE(t->Publish(*common::money::ParseMoney("mBTC 1.5")));
    return t;
  }
  // A trade that has its transaction "t1" already, as after beginRemoteTrade.
  std::unique_ptr<Trade> tradeWithTransaction() {
    auto t = trade(BidType::SELL);
    TradeTestAccess::setTransaction(*t, "t1");
    return t;
  }

  // Gives `t` the ESTABLISHING version of "t1" that `record` serves.
  static void holdEstablishing(Trade& t, const HoldingRecord& record) {
    Transaction establishing;
    establishing.Phase = TxPhase::ESTABLISHING;
    TradeTestAccess::setTransaction(t, "t1", establishing, record.etag());
  }

  // A trade's pollTransaction task, stopped (and joined) by `stop` or at the end.
  struct PollerTask {
    PollerTask(Trade& t, const base::Logger& log, base::Signal& signal)
        : signal(signal), task(base::spawn("poll", [&t, log, &signal] { t.pollTransaction(log, signal); })) {}
    ~PollerTask() { stop(); }
    void stop() {
      signal.fire();
      task.join();
    }
    base::Signal& signal;
    base::Task task;
  };

  void placeBidsAs(std::string id) {
    market.on("/bid", ScriptedMarket::reply(303, "", {{"X-Bid-Key", std::move(id)}}));
  }

  const std::string savedURL = common::protocol::serviceURL();
  ScriptedMarket market;
  testing::LogCapture log;
  ActivityManager manager{oxel::ram::NewRamStorage(1 << 20), log.logger()};
  Identity identity = testing::keyPairOf('\x07');
  ActivityKey lastKey = 0;
};

TEST_F(RemoteTradeTest, BeginRemoteTradeFollowsTheBidToItsTransaction) {
  placeBidsAs("b1");
  Sequence bid{{json(bidJSON(BidState::INQUEUE), "\"e1\""), ScriptedMarket::reply(304, ""),
                json(bidJSON(BidState::MATCHED, "t1"), "\"e2\"")}};
  market.on("/bid/b1", bid.script());
  market.on("/tx/t1", json(txJSON(TxPhase::ESTABLISHING), "\"x1\""));

  auto buy = trade(BidType::BUY);
  base::Context ctx;
  ASSERT_TRUE(buy->beginRemoteTrade(ctx, log.logger()));

  EXPECT_EQ(buy->report().BidId, "b1");
  EXPECT_EQ(buy->report().TxId, "t1");
  EXPECT_EQ(TradeTestAccess::txETag(*buy), "\"x1\"");
  ASSERT_TRUE(buy->transaction());
  EXPECT_EQ(buy->transaction()->Phase, TxPhase::ESTABLISHING);
  EXPECT_TRUE(buy->transmitting()) << "a buy keeps its transmission token";
  auto bids = market.seen("/bid");
  ASSERT_EQ(bids.size(), 1u);
  EXPECT_TRUE(bids[0].body.starts_with("article=art&type=BUY&price=mBTC1.5&address=")) << bids[0].body;
  // Polling is conditional once a version is known; an empty tag sends none.
  auto polls = market.seen("/bid/b1");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_FALSE(polls[0].header.has("If-None-Match"));
  EXPECT_EQ(polls[1].header.get("If-None-Match"), "\"e1\"");
  EXPECT_EQ(polls[2].header.get("If-None-Match"), "\"e1\"") << "a 304 keeps the last tag";
  std::string text = log.text();
  EXPECT_NE(text.find("Got bid id: b1"), std::string::npos) << text;
  EXPECT_NE(text.find("Got transaction id: t1"), std::string::npos) << text;
  // The unmatched-bid token is back: another bid of the article may go.
  EXPECT_TRUE(tokenFree(manager, "unmatched-BUY-art"));
}

TEST_F(RemoteTradeTest, BeginRemoteTradeFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedMarket&)> script;
    std::string error;  // the start of the error's text
  };
  const Case cases[] = {
      {"bid refused",
       [](ScriptedMarket& m) { m.on("/bid", ScriptedMarket::reply(200, "<html>no</html>")); },
       "Error awaiting bid: Got status: \"200 OK\"\nResponse: <html>no</html>"},
      {"bid expired",
       [](ScriptedMarket& m) {
         m.on("/bid", ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b2"}}));
         m.on("/bid/b2", json(bidJSON(BidState::EXPIRED), "\"e\""));
       },
       "Error awaiting transaction: Bid expired without match"},
      {"bid poll fails",
       [](ScriptedMarket& m) {
         m.on("/bid", ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b3"}}));
         m.on("/bid/b3", ScriptedMarket::reply(500, "down"));
       },
       "Error awaiting transaction: Error in FetchBid awaiting transaction: Error fetching bid: "},
      {"transaction fetch fails",
       [](ScriptedMarket& m) {
         m.on("/bid", ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b4"}}));
         m.on("/bid/b4", json(bidJSON(BidState::MATCHED, "t4"), "\"e\""));
         m.on("/tx/t4", ScriptedMarket::reply(404, "gone"));
       },
       "Error fetching transaction: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(market);
    auto sell = trade(BidType::SELL);
    base::Context ctx;
    auto r = sell->beginRemoteTrade(ctx, log.logger());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    // Every way out returns the unmatched-bid token.
    EXPECT_TRUE(tokenFree(manager, "unmatched-SELL-art"));
  }
}

TEST_F(RemoteTradeTest, AwaitingAMatchEndsWhenTheRequestIsCancelled) {
  placeBidsAs("b1");
  market.on("/bid/b1", json(bidJSON(BidState::PLACED), "\"e1\""));
  auto buy = trade(BidType::BUY);
  base::Context ctx;
  auto t0 = std::chrono::steady_clock::now();
  auto task = base::spawn("cancel", [&] {
    std::this_thread::sleep_for(700ms);  // inside the second pause
    ctx.cancel();
  });
  auto r = buy->beginRemoteTrade(ctx, log.logger());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInterrupted)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
}

TEST_F(RemoteTradeTest, BidsAreNeverPlacedAtTheSameTime) {
  std::atomic<int> inside{0}, most{0}, n{0};
  market.on("/bid", [&](net::ResponseWriter& w, const Seen&) {
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(150ms);
    --inside;
    ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b" + std::to_string(++n)}})(w, {});
  });
  std::vector<std::unique_ptr<Trade>> trades;
  for (int i = 0; i < 4; ++i) trades.push_back(trade(BidType::SELL, "art" + std::to_string(i)));
  std::vector<base::Task> tasks;
  for (auto& t : trades) tasks.push_back(base::spawn("bid", [&t] { EXPECT_TRUE(t->awaitBid()); }));
  for (auto& t : tasks) t.join();
  EXPECT_EQ(n.load(), 4);
  EXPECT_EQ(most.load(), 1);
}

TEST_F(RemoteTradeTest, OneUnmatchedBidPerArticleAtATime) {
  manager.SetTokenLimits(1, 4);
  std::atomic<bool> matched{false};
  std::atomic<int> n{0};
  market.on("/bid", [&](net::ResponseWriter& w, const Seen&) {
    ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b" + std::to_string(++n)}})(w, {});
  });
  market.on("/bid/b1", [&](net::ResponseWriter& w, const Seen& s) {
    json(matched ? bidJSON(BidState::MATCHED, "t1") : bidJSON(BidState::PLACED), matched ? "\"m\"" : "\"p\"")(w, s);
  });
  market.on("/bid/b2", json(bidJSON(BidState::MATCHED, "t2"), "\"m\""));
  market.on("/tx/t1", json(txJSON(TxPhase::ESTABLISHING), "\"x1\""));
  market.on("/tx/t2", json(txJSON(TxPhase::ESTABLISHING), "\"x2\""));
  auto first = trade(BidType::SELL), second = trade(BidType::SELL);
  base::Context ctx;
  auto a = base::spawn("first", [&] { EXPECT_TRUE(first->beginRemoteTrade(ctx, log.logger())); });
  ASSERT_TRUE(testing::eventually([&] { return n.load() == 1; }));
  auto b = base::spawn("second", [&] { EXPECT_TRUE(second->beginRemoteTrade(ctx, log.logger())); });
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(n.load(), 1) << "the second bid waits for the first one's match";
  matched = true;
  a.join();
  b.join();
  EXPECT_EQ(n.load(), 2);
  EXPECT_EQ(second->report().TxId, "t2");
}

TEST_F(RemoteTradeTest, WaitForTransactionPhase) {
  struct Case {
    const char* name;
    std::vector<std::string> versions;  // served in turn, the last one from then on
    bool ok;
    base::Error error;
  };
  const Case cases[] = {
      {"reached", {txJSON(TxPhase::ESTABLISHING), txJSON(TxPhase::BUYER_ESTABLISHED), txJSON(TxPhase::TRANSMITTING)},
       true, {}},
      {"over while in the wanted phase",
       {txJSON(TxPhase::ESTABLISHING), txJSON(TxPhase::TRANSMITTING, TxState::RETIRED)}, false, ErrTxNoLongerActive},
      {"outside the allowed phases", {txJSON(TxPhase::ESTABLISHING), txJSON(TxPhase::WORK_DISPUTED)}, false,
       ErrTxUnexpectedState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every fetch is the poller's: the wait asks it for a fresh version.
    Sequence seq;
    for (size_t i = 0; i < c.versions.size(); ++i) {
      seq.answers.push_back(json(c.versions[i], "\"v" + std::to_string(i) + "\""));
    }
    market.on("/tx/t1", seq.script());
    auto t = tradeWithTransaction();
    base::Signal stop;
    auto poller = base::spawn("poll", [&] { t->pollTransaction(log.logger(), stop); });
    base::Context ctx;
    auto r = t->waitForTransactionPhase(ctx, log.logger(), TxPhase::TRANSMITTING,
                                        {TxPhase::ESTABLISHING, TxPhase::BUYER_ESTABLISHED,
                                         TxPhase::SELLER_ESTABLISHED});
    stop.fire();
    poller.join();
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(!r && r.error().is(c.error)) << (r ? "ok" : r.error().message());
    }
  }
  std::string text = log.text();
  EXPECT_NE(text.find("Waiting for transaction phase TRANSMITTING..."), std::string::npos);
  EXPECT_NE(text.find("Phase: TRANSMITTING - State: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("Phase TRANSMITTING reached."), std::string::npos);
  EXPECT_NE(text.find("Tx change detected: phase=WORK_DISPUTED, expired=false"), std::string::npos);
  EXPECT_NE(text.find("Tx change detected: phase=TRANSMITTING, expired=true"), std::string::npos);
}

TEST_F(RemoteTradeTest, PollingStopsAtOnceAndWaitsOutAnEndedTransaction) {
  market.on("/tx/t1", json(txJSON(TxPhase::ESTABLISHING), "\"a\""));
  auto t = tradeWithTransaction();
  base::Signal stop;
  auto poller = base::spawn("poll", [&] { t->pollTransaction(log.logger(), stop); });
  ASSERT_TRUE(testing::eventually([&] { return market.seen("/tx/t1").size() >= 3; }));  // 0.5 s + 1 s of pauses
  auto t0 = std::chrono::steady_clock::now();
  stop.fire();
  poller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms) << "the stop ends a pause";
  EXPECT_EQ(TradeTestAccess::txETag(*t), "\"a\"");
  EXPECT_NE(log.text().find("Aborting transaction polling while transaction active"), std::string::npos);

  // An ended transaction: no further fetches, the poller waits for its stop.
  testing::LogCapture log2;
  market.on("/tx/t1", json(txJSON(TxPhase::FINISHED, TxState::RETIRED), "\"b\""));
  market.clear();
  base::Signal stop2;
  auto poller2 = base::spawn("poll", [&] { t->pollTransaction(log2.logger(), stop2); });
  ASSERT_TRUE(testing::eventually([&] { return log2.contains("Transaction has expired."); }));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(market.seen("/tx/t1").size(), 1u);
  stop2.fire();
  poller2.join();
  EXPECT_TRUE(log2.contains("Transaction polling has stopped"));
  EXPECT_FALSE(log2.contains("Aborting"));
}

TEST_F(RemoteTradeTest, AnOlderVersionOfTheTransactionNeverReplacesANewerOne) {
  // Two fetches under way at once (the poller's crossing the refresh after
  // a lost answer) can be answered out of order: a version older than the
  // one held is dropped, so the trade never falls back to a phase the
  // market has left (a watchdog would cut the work's transfer).
  auto version = [](TxPhase phase, int64_t revision) {
    Transaction t;
    t.Phase = phase;
    t.Revision = revision;
    return t.MarshalJSON();
  };
  Sequence seq{{json(version(TxPhase::TRANSMITTING, 2), "\"r2\""), json(version(TxPhase::ESTABLISHING, 1), "\"r1\"")}};
  market.on("/tx/t1", seq.script());
  auto t = tradeWithTransaction();
  ASSERT_TRUE(t->updateTransaction(log.logger()));
  EXPECT_EQ(seq.count->load(), 1u) << "a refresh fetches once";
  ASSERT_TRUE(t->updateTransaction(log.logger()));
  auto refreshes = market.seen("/tx/t1");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_FALSE(refreshes[0].header.has("If-None-Match"));
  EXPECT_EQ(refreshes[1].header.get("If-None-Match"), "\"r2\"") << "conditional on the version held";
  EXPECT_FALSE(refreshes[1].header.has("Prefer")) << "a refresh is answered at once";
  EXPECT_EQ(t->transaction()->Phase, TxPhase::TRANSMITTING);
  EXPECT_EQ(TradeTestAccess::txETag(*t), "\"r2\"");
  EXPECT_FALSE(log.contains("Tx change detected: phase=ESTABLISHING")) << log.text();

  // A newer version still replaces it.
  market.on("/tx/t1", json(version(TxPhase::WORKING, 3), "\"r3\""));
  ASSERT_TRUE(t->updateTransaction(log.logger()));
  EXPECT_EQ(t->transaction()->Phase, TxPhase::WORKING);
}

TEST_F(RemoteTradeTest, UpdateTransactionGivesUpAfterThreeFailures) {
  market.on("/tx/t1", ScriptedMarket::reply(500, "down"));
  auto t = tradeWithTransaction();
  auto t0 = std::chrono::steady_clock::now();
  auto r = t->updateTransaction(log.logger());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Error fetching transaction: ")) << r.error().message();
  EXPECT_EQ(market.seen("/tx/t1").size(), 3u);
  EXPECT_NE(log.text().find("(attempts left: 0)"), std::string::npos);
}

TEST_F(RemoteTradeTest, PollingPausesGrowLinearlyUpToTheirBound) {
  // The market does not hold polls: the pause is how late a trade sees its
  // match or a new phase, so it stays within a short deadline.
  const std::pair<int, std::chrono::milliseconds> cases[] = {
      {1, 500ms}, {2, 1000ms}, {3, 1500ms}, {4, 2000ms}, {5, 2000ms}, {40, 2000ms}, {100000, 2000ms}};
  for (auto [n, pause] : cases) EXPECT_EQ(pollPause(n), pause) << "after poll " << n;
  EXPECT_EQ(kMaxPollPause, 2s);
}

// The time from the k-th answer of `record` (from 0) to the next poll's arrival.
std::chrono::steady_clock::duration gapAfter(const HoldingRecord& record, size_t k) {
  auto arrivals = record.arrivals();
  auto answers = record.answers();
  return arrivals.at(k + 1) - answers.at(k);
}

// A market that holds polls: the poller asks for a change of the version
// it holds with the wait the node chose, and sends the next poll as soon as
// the last one is answered, be it with a new version or, at the end of the
// market's wait, with a 304 that keeps the version held. Stopping the
// poller cuts the poll the market holds at once.
TEST_F(RemoteTradeTest, HeldPollsOfTheTransactionFollowEachOtherAndAStopCutsThem) {
  HoldingRecord record(market, "/tx/t1", txJSON(TxPhase::ESTABLISHING), true);
  auto t = trade(BidType::SELL);
  holdEstablishing(*t, record);
  base::Signal stop;
  PollerTask poller(*t, log.logger(), stop);

  ASSERT_TRUE(record.awaitHeld());
  auto polls = market.seen("/tx/t1");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].header.get("If-None-Match"), "\"v1\"") << "no refetch of the version held";
  EXPECT_EQ(polls[0].header.get("Prefer"), "wait=25");
  EXPECT_EQ(common::protocol::heldPollWait, 25s);

  record.change(txJSON(TxPhase::TRANSMITTING));
  ASSERT_TRUE(record.awaitHeld(2));
  EXPECT_EQ(t->transaction()->Phase, TxPhase::TRANSMITTING);
  EXPECT_EQ(TradeTestAccess::txETag(*t), "\"v2\"");
  EXPECT_LT(gapAfter(record, 0), 250ms) << "no pause after a held poll";
  EXPECT_EQ(market.seen("/tx/t1").back().header.get("If-None-Match"), "\"v2\"");

  record.endWaits();  // 304 at the end of the market's wait
  ASSERT_TRUE(record.awaitHeld(3));
  EXPECT_LT(gapAfter(record, 1), 250ms) << "no pause after a held 304";
  EXPECT_EQ(t->transaction()->Phase, TxPhase::TRANSMITTING) << "a 304 keeps the last version";
  EXPECT_EQ(TradeTestAccess::txETag(*t), "\"v2\"");
  EXPECT_EQ(market.seen("/tx/t1").back().header.get("If-None-Match"), "\"v2\"");

  // The market would hold this poll for 25 s.
  auto t0 = std::chrono::steady_clock::now();
  poller.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms) << "the stop cuts the held poll";
  EXPECT_TRUE(log.contains("Aborting transaction polling while transaction active")) << log.text();
  EXPECT_TRUE(log.contains("Transaction polling has stopped"));
  EXPECT_FALSE(log.contains("Error polling transaction")) << log.text();
  EXPECT_EQ(record.arrivals().size(), 3u);
}

// A poller whose owner needs no version after the one it waits for (a sell
// ends at UNVERIFIED) sends no further poll, which would only be cut.
TEST_F(RemoteTradeTest, APollerStopsAskingOnceItsOwnerHasEnough) {
  HoldingRecord record(market, "/tx/t1", txJSON(TxPhase::WORKING), true);
  auto t = trade(BidType::SELL);
  Transaction working;
  working.Phase = TxPhase::WORKING;
  TradeTestAccess::setTransaction(*t, "t1", working, record.etag());
  base::Signal stop;
  auto poller = base::spawn("poll", [&] {
    t->pollTransaction(log.logger(), stop, [](const Transaction& tx) { return tx.Phase == TxPhase::UNVERIFIED; });
  });
  base::ScopeGuard stopPoller([&] {
    stop.fire();
    poller.join();
  });
  ASSERT_TRUE(record.awaitHeld());
  record.change(txJSON(TxPhase::UNVERIFIED));
  ASSERT_TRUE(testing::eventually([&] { return t->transaction()->Phase == TxPhase::UNVERIFIED; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(record.arrivals().size(), 1u) << "no poll after the version the owner waited for";
  stop.fire();
  poller.join();
  EXPECT_TRUE(log.contains("Aborting transaction polling while transaction active")) << log.text();
  EXPECT_TRUE(log.contains("Transaction polling has stopped"));
}

// A market that ignores "Prefer" answers at once and says nothing of a
// wait: the poller keeps the pause schedule, and a step that wants a fresh
// version (here a phase wait) ends a pause early.
TEST_F(RemoteTradeTest, AMarketThatDoesNotHoldIsPolledWithPauses) {
  HoldingRecord record(market, "/tx/t1", txJSON(TxPhase::ESTABLISHING), false);
  auto t = trade(BidType::BUY);
  holdEstablishing(*t, record);
  base::Signal stop;
  PollerTask poller(*t, log.logger(), stop);

  ASSERT_TRUE(testing::eventually([&] { return record.arrivals().size() == 2; }));
  auto polls = market.seen("/tx/t1");
  EXPECT_EQ(polls[0].header.get("Prefer"), "wait=25") << "the node still asks";
  EXPECT_GE(gapAfter(record, 0), 450ms) << "the first pause of the schedule";
  EXPECT_LT(gapAfter(record, 0), 900ms);
  EXPECT_EQ(polls[1].header.get("If-None-Match"), "\"v1\"");

  // Now in the second pause (1 s): the phase wait has the poller poll at once.
  record.change(txJSON(TxPhase::TRANSMITTING));
  auto t0 = std::chrono::steady_clock::now();
  base::Context ctx;
  ASSERT_TRUE(t->waitForTransactionPhase(ctx, log.logger(), TxPhase::TRANSMITTING, {TxPhase::ESTABLISHING}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(record.arrivals().size(), 3u) << "the poller fetched; the wait did not";
}

// The bid's polls are held too: the first one, unconditional, brings the
// version that the next one, sent at once, waits on at the market for the
// match, which is seen at once.
// Cancelling the trade's context cuts a held poll of the bid.
TEST_F(RemoteTradeTest, HeldPollsOfTheBidSeeTheMatchAtOnceAndEndOnCancel) {
  placeBidsAs("b1");
  HoldingRecord bid(market, "/bid/b1", bidJSON(BidState::PLACED), true);
  market.on("/tx/t1", json(txJSON(TxPhase::ESTABLISHING), "\"x1\""));
  auto buy = trade(BidType::BUY);
  base::Context ctx;
  base::Result<void> begun;
  auto task = base::spawn("begin", [&] { begun = buy->beginRemoteTrade(ctx, log.logger()); });
  base::ScopeGuard endTask([&] {
    ctx.cancel();
    task.join();
  });
  ASSERT_TRUE(bid.awaitHeld());
  bid.change(bidJSON(BidState::MATCHED, "t1"));
  task.join();
  ASSERT_TRUE(begun) << begun.error().message();
  EXPECT_LT(gapAfter(bid, 0), 250ms) << "the version the first poll brought is waited on at once";
  EXPECT_LT(std::chrono::steady_clock::now() - bid.answers().at(1), 250ms) << "the match is seen at once";
  auto polls = market.seen("/bid/b1");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_FALSE(polls[0].header.has("Prefer")) << "nothing to wait for without a version";
  EXPECT_EQ(polls[1].header.get("If-None-Match"), "\"v1\"");
  EXPECT_EQ(polls[1].header.get("Prefer"), "wait=25");
  EXPECT_EQ(buy->report().TxId, "t1");
  buy->returnTransmissionToken();

  // A standing bid: the market holds its poll; a cancel cuts it.
  placeBidsAs("b2");
  HoldingRecord standing(market, "/bid/b2", bidJSON(BidState::PLACED), true);
  auto sell = trade(BidType::SELL);
  base::Context sellCtx;
  auto selling = base::spawn("begin", [&] { begun = sell->beginRemoteTrade(sellCtx, log.logger()); });
  base::ScopeGuard endSelling([&] {
    sellCtx.cancel();
    selling.join();
  });
  ASSERT_TRUE(standing.awaitHeld());
  auto t0 = std::chrono::steady_clock::now();
  sellCtx.cancel();
  selling.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  ASSERT_FALSE(begun);
  EXPECT_TRUE(begun.error().is(ErrInterrupted)) << begun.error().message();
  EXPECT_EQ(standing.arrivals().size(), 2u) << "one request per wait at the market";
}

// A market that gives the tag of an unmatched bid with its answer to the
// bid: the first poll already names it and is held, so the bid costs no
// unconditional GET. A matched bid's answer has no tag: its first poll
// fetches it at once, as from a market that gives none.
TEST_F(RemoteTradeTest, TheTagOfThePlacementHoldsTheFirstPollOfTheBid) {
  HoldingRecord bid(market, "/bid/b1", bidJSON(BidState::PLACED), true);
  market.on("/bid", ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}, {"ETag", bid.etag()}}));
  market.on("/tx/t1", json(txJSON(TxPhase::ESTABLISHING), "\"x1\""));
  auto buy = trade(BidType::BUY);
  base::Context ctx;
  base::Result<void> begun;
  auto task = base::spawn("begin", [&] { begun = buy->beginRemoteTrade(ctx, log.logger()); });
  base::ScopeGuard endTask([&] {
    ctx.cancel();
    task.join();
  });
  ASSERT_TRUE(bid.awaitHeld(1)) << "the first poll is held";
  EXPECT_EQ(buy->report().Phase, "PLACED") << "as the market's tag says";
  bid.change(bidJSON(BidState::MATCHED, "t1"));
  task.join();
  ASSERT_TRUE(begun) << begun.error().message();
  auto polls = market.seen("/bid/b1");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].header.get("If-None-Match"), "\"v1\"");
  EXPECT_EQ(polls[0].header.get("Prefer"), "wait=25");
  EXPECT_EQ(buy->report().TxId, "t1");
  buy->returnTransmissionToken();

  market.clear();
  market.on("/bid", ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b2"}}));
  market.on("/bid/b2", json(bidJSON(BidState::MATCHED, "t1"), "\"m\""));
  auto sell = trade(BidType::SELL);
  ASSERT_TRUE(sell->beginRemoteTrade(ctx, log.logger()));
  polls = market.seen("/bid/b2");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_FALSE(polls[0].header.has("If-None-Match"));
  EXPECT_FALSE(polls[0].header.has("Prefer"));
}

// The market's side of transaction "t1" by the market's own rules: every
// message is applied with common::fenwox::SendMessage and answered 303, or
// 409 with the reason when the rules refuse it, as the market service does;
// `answer` makes the answer go astray. The signature is not checked here.
class RuledTransaction {
 public:
  enum class Answer {
    asTheMarket,
    lostAfterApplying,   // the message took effect, the connection is cut
    lostBeforeApplying,  // the connection is cut, the message never arrived
    failedAfterApplying, // the message took effect, then a 502 from the way back
  };

  RuledTransaction(ScriptedMarket& m, Transaction tx) : tx_(std::move(tx)) {
    tx_.Timeout = base::Time::now();
    tx_.Timeout.instant += std::chrono::hours(1);
    m.on("/tx/t1", [this](net::ResponseWriter& w, const Seen& s) {
      std::lock_guard g(mutex_);
      if (s.method != "POST") {
        return json(tx_.MarshalJSON(), "\"r" + std::to_string(tx_.Revision) + "\"")(w, s);
      }
      ++posts_;
      if (answer == Answer::lostBeforeApplying) return w.abort();
      auto applied = testing::applyMessage(tx_, s.body);
      if (answer == Answer::lostAfterApplying) return w.abort();
      if (answer == Answer::failedAfterApplying) return ScriptedMarket::reply(502, "Bad Gateway")(w, s);
      if (!applied.Accepted) return ScriptedMarket::reply(409, applied.RejectMessage + "\n")(w, s);
      ScriptedMarket::reply(303, "", {{"Location", "/tx/t1"}})(w, s);
    });
  }
  Transaction tx() {
    std::lock_guard g(mutex_);
    return tx_;
  }
  int posts() {
    std::lock_guard g(mutex_);
    return posts_;
  }

  Answer answer = Answer::asTheMarket;  // set before the message is sent

 private:
  std::mutex mutex_;
  Transaction tx_;  // guarded by mutex_
  int posts_ = 0;   // guarded by mutex_
};

// A message the market applied but whose answer the node never got: the
// trade reads the transaction and goes on when it shows the message applied;
// a refusal, or a message the transaction does not show, stays a failure.
TEST_F(RemoteTradeTest, AMessageWhoseAnswerWasLostCountsWhenTheTransactionShowsIt) {
  using Answer = RuledTransaction::Answer;
  Identity other = testing::keyPairOf('\x08');
  Thash work, secret;
  work.bytes.fill(0x3c);
  secret.bytes.fill(0x5a);
  Thash bound;
  bound.bytes = base::sha256(std::string(work.view()) + std::string(secret.view()));
  const std::string resultHash(64, 'c');
  const std::string receipt = other->SignMessage(resultHash).value_or("");
  const std::string url = "http://127.0.0.1:9/0123abcd/";

  struct Case {
    const char* name;
    BidType side;  // this node's side; `other` is the counterpart
    TxPhase phase;
    common::fenwox::TxArguments arguments;
    Answer answer;
    TxPhase after;      // the market's phase afterwards
    std::string error;  // the start of the error's text; empty: success
    bool checked;       // the trade fetched the transaction to find out
  };
  namespace p = common::protocol;
  const Case cases[] = {
      {"establish buyer", BidType::BUY, TxPhase::ESTABLISHING, p::EstablishBuyerArguments(work, bound),
       Answer::lostAfterApplying, TxPhase::BUYER_ESTABLISHED, "", true},
      {"establish seller", BidType::SELL, TxPhase::BUYER_ESTABLISHED, p::EstablishSellerArguments(url),
       Answer::lostAfterApplying, TxPhase::TRANSMITTING, "", true},
      {"publish buyer secret", BidType::SELL, TxPhase::TRANSMITTING, p::PublishBuyerSecretArguments(secret),
       Answer::lostAfterApplying, TxPhase::WORKING, "", true},
      {"reject work", BidType::SELL, TxPhase::WORKING, p::RejectWorkArguments(), Answer::lostAfterApplying,
       TxPhase::WORK_DISPUTED, "", true},
      {"transmit finished", BidType::SELL, TxPhase::WORKING,
       p::TransmitFinishedArguments(resultHash, receipt, std::string(64, 'd')), Answer::lostAfterApplying,
       TxPhase::UNVERIFIED, "", true},
      {"accept result", BidType::BUY, TxPhase::UNVERIFIED, p::AcceptResultArguments(), Answer::lostAfterApplying,
       TxPhase::FINISHED, "", true},
      {"an error answer after applying", BidType::SELL, TxPhase::ESTABLISHING, p::EstablishSellerArguments(url),
       Answer::failedAfterApplying, TxPhase::SELLER_ESTABLISHED, "", true},
      {"never arrived", BidType::SELL, TxPhase::ESTABLISHING, p::EstablishSellerArguments(url),
       Answer::lostBeforeApplying, TxPhase::ESTABLISHING, "Error posting form to server: ", true},
      {"refused", BidType::SELL, TxPhase::WORKING, p::EstablishSellerArguments(url), Answer::asTheMarket,
       TxPhase::WORKING, "unexpected reply from server: 409 Conflict (Invalid transaction phase)", false},
      {"another seller's endpoint recorded", BidType::SELL, TxPhase::SELLER_ESTABLISHED,
       p::EstablishSellerArguments(url), Answer::lostAfterApplying, TxPhase::SELLER_ESTABLISHED, "Error posting form",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction t;
    t.Buyer = (c.side == BidType::BUY ? identity : other)->GetAddress();
    t.Seller = (c.side == BidType::SELL ? identity : other)->GetAddress();
    t.Phase = c.phase;
    t.WorkHash = work;
    t.WorkSecretHash = bound;
    if (c.phase == TxPhase::SELLER_ESTABLISHED) t.WorkerURL = "http://127.0.0.1:9/ffff/";
    market.clear();
    RuledTransaction ruled(market, t);
    ruled.answer = c.answer;
    auto trade = this->trade(c.side);
    TradeTestAccess::setTransaction(*trade, "t1");
    testing::LogCapture caseLog;

    auto r = trade->sendTxMessage(caseLog.logger(), c.arguments);
    EXPECT_EQ(r ? "" : r.error().message().substr(0, c.error.size()), c.error)
        << (r ? "ok" : r.error().message()) << "\n" << caseLog.text();
    EXPECT_EQ(ruled.posts(), 1) << "sent once";
    EXPECT_EQ(ruled.tx().Phase, c.after);
    bool fetched = false;
    for (const auto& seen : market.seen("/tx/t1")) fetched = fetched || seen.method == "GET";
    EXPECT_EQ(fetched, c.checked);
    EXPECT_EQ(caseLog.contains("checking the transaction"), c.checked) << caseLog.text();
    if (c.error.empty()) {
      EXPECT_TRUE(caseLog.contains("The transaction shows the message applied")) << caseLog.text();
      EXPECT_EQ(trade->transaction().value_or(Transaction{}).Phase,
                c.after)
          << "the trade holds the version that showed it";
    }
  }
}

// A closer that counts its closes and fails them when told to.
struct CountingCloser : base::Closer {
  std::atomic<int> closes{0};
  bool fail = false;
  base::Result<void> close() override {
    ++closes;
    if (fail) return base::fail(base::Error::make("already gone"));
    return base::ok();
  }
};

// The watchdog cuts once the condition has failed for its grace (the peer
// that moved the transaction on may answer the open request meanwhile),
// woken by the change itself; later channels are cut as they come, and a
// conversation that ends within the grace is not cut at all.
TEST_F(RemoteTradeTest, WatchdogClosesChannelsOnceTheConditionFails) {
  auto t = tradeWithTransaction();
  Transaction transmitting;
  transmitting.Phase = TxPhase::TRANSMITTING;
  TradeTestAccess::setTransaction(*t, "t1", transmitting);
  auto a = std::make_shared<CountingCloser>(), b = std::make_shared<CountingCloser>();
  b->fail = true;
  auto transmittingOnly = [](const std::optional<Transaction>& tx) { return tx->Phase == TxPhase::TRANSMITTING; };
  auto dispute = [&] { TradeTestAccess::changeTransaction(*t, [](Transaction& tx) { tx.Phase = TxPhase::WORK_DISPUTED; }); };
  auto resume = [&] { TradeTestAccess::changeTransaction(*t, [](Transaction& tx) { tx.Phase = TxPhase::TRANSMITTING; }); };
  {
    Watchdog dog(*t, log.logger(), transmittingOnly);
    dog.add(a);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a->closes.load(), 0) << "the condition holds";
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto c = round == 0 ? a : std::make_shared<CountingCloser>();
      if (round > 0) {
        resume();
        dog.add(c);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(c->closes.load(), 0) << "the condition holds again";
      }
      auto t0 = std::chrono::steady_clock::now();
      dispute();
      ASSERT_TRUE(testing::eventually([&] { return c->closes.load() == 1; }));
      auto cut = std::chrono::steady_clock::now() - t0;
      EXPECT_GE(cut, Watchdog::kCutGrace);
      EXPECT_LT(cut, Watchdog::kCutGrace + 150ms) << "woken by the change, not by a period of its own";
    }
    dog.add(b);  // past the grace: a later channel is closed in the check its arrival causes
    ASSERT_TRUE(testing::eventually([&] { return b->closes.load() == 1; }));
  }
  EXPECT_EQ(a->closes.load(), 1) << "each channel is closed once";
  resume();
  auto answered = std::make_shared<CountingCloser>();
  {
    Watchdog dog(*t, log.logger(), transmittingOnly);
    dog.add(answered);
    std::this_thread::sleep_for(20ms);
    dispute();
    std::this_thread::sleep_for(50ms);  // the conversation ends within the grace
  }
  EXPECT_EQ(answered->closes.load(), 0);
  std::string text = log.text();
  EXPECT_NE(text.find("Watchdog: closing 1 channels"), std::string::npos) << text;
  EXPECT_NE(text.find("Error closing channel: already gone"), std::string::npos);
  EXPECT_NE(text.find("Watchdog exiting by request"), std::string::npos);
}

}  // namespace
}  // namespace fenwox::client
