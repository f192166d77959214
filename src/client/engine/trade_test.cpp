/*
 * Runs a Trade against an ActivityManager over RAM storage and reads the outcome back mostly
 * through report(), with no market service involved. Bids and transactions that a market would
 * have supplied are planted through TradeTestAccess. Blocking waits run against a spawned task
 * that publishes, cancels or does the waiting itself, and that task is joined before the locals it
 * captures go out of scope. Each test has its own fixture, and so its own manager and log, which
 * is why the same small activity keys recur.
 */
#include "client/engine/trade.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "client/buy/buy_activity.h"
#include "client/buy/new_buy.h"
#include "client/engine/activity_manager.h"
#include "client/testing/testing_util.h"
// The store's reference counts, to show that handles are given back.
#include "oxel/ram/ram_storage.h"

namespace fenwox::client {
namespace {

Money money(std::string_view text) {
  // A bad literal is recorded as a non-fatal failure and yields a default Money, because a fatal
  // ASSERT cannot be used in a function that returns a value.
  auto m = common::money::ParseMoney(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Money{};
}

class TradeTest : public ::testing::Test {
 protected:
  // Leaves the identity, the result key and awaitingWork at their defaults, so the trade starts
  // out waiting for clearance. The creation time is taken here; a test that needs a fixed one
  // overwrites `now` before constructing the trade.
  Trade::Init init(ActivityKey key, BidType type, bool localOnly = false) {
    Trade::Init i;
    i.manager = &manager;
    i.key = key;
    i.bidType = type;
    i.article = ArticleId("art");
    i.localOnly = localOnly;
    i.now = base::Time::now();
    return i;
  }

  testing::LogCapture log;
  // Declared after `log` because members are destroyed in reverse order: the capture behind the
  // logger outlives the manager that was given it.
  ActivityManager manager{oxel::ram::NewRamStorage(1 << 20), log.logger()};
};

TEST_F(TradeTest, PublishOnlyWhileAwaitingClearance) {
  struct Case {
    const char* name;
    bool localOnly;
    // Brings the trade into the row's starting state. The steps check their own success, so a row
    // cannot pass merely because its preparation was refused.
    std::function<void(Trade&)> before;
    bool granted;
  };
  const Case cases[] = {
      {"fresh", false, [](Trade&) {}, true},
      {"local-only", true, [](Trade&) {}, false},
      {"already published", false, [](Trade& t) { EXPECT_TRUE(t.Publish(money("BTC 9"))); }, false},
      {"matched locally",
       false,
       [](Trade& t) { EXPECT_TRUE(t.acceptLocalMatch(std::make_shared<LocalHandoff>(t.key(), 99))); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trade t(init(1, BidType::BUY, c.localOnly));
    c.before(t);
    ActivityState before = t.report();
    EXPECT_EQ(t.Publish(money("mBTC 1.5")), c.granted);
    ActivityState after = t.report();
    if (c.granted) {
      EXPECT_TRUE(after.Accepted);
      EXPECT_EQ(after.Amount, money("mBTC 1.5"));
      EXPECT_TRUE(t.published());
    } else {
      // Comparing whole reports shows that a refused Publish changes nothing: in the already
      // published row the amount stays BTC 9 and does not become mBTC 1.5.
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(TradeTest, StateReport) {
  Trade buy(init(7, BidType::BUY));
  ActivityState s = buy.report();
  EXPECT_EQ(s.Type, "BUY");
  EXPECT_EQ(s.Article, ArticleId("art"));
  EXPECT_TRUE(s.Alive);
  EXPECT_FALSE(s.Accepted);
  EXPECT_EQ(s.Phase, "");
  EXPECT_EQ(s.Info, "");

  // The hand-off is built with both keys of the pair, 7 and 8, and the report must pick the one
  // that is not the trade's own.
  EXPECT_TRUE(buy.acceptLocalMatch(std::make_shared<LocalHandoff>(buy.key(), 8)));
  buy.end(base::Error::make("it broke"));
  s = buy.report();
  EXPECT_EQ(s.Phase, "LOCAL (#8)");  // the counterpart's key
  EXPECT_TRUE(s.Accepted);
  EXPECT_FALSE(s.Alive);
  EXPECT_EQ(s.Info, "it broke");

  Trade sell(init(8, BidType::SELL, true));
  EXPECT_EQ(sell.report().Type, "SELL");
  EXPECT_TRUE(sell.report().Accepted);  // local-only: accepted before any match

  // A value without a name must still give a readable type, with the number in it.
  Trade odd(init(9, static_cast<BidType>(5)));
  EXPECT_EQ(odd.report().Type, "BidType(5)");
}

TEST_F(TradeTest, PhaseAndAmountFollowBidAndTransaction) {
  Trade t(init(4, BidType::BUY));
  t.Publish(money("BTC 1"));
  common::fenwox::Bid placed;
  placed.State = common::fenwox::BidState::PLACED;
  TradeTestAccess::setBid(t, "", placed);
  EXPECT_EQ(t.report().Phase, "PLACED");
  EXPECT_EQ(t.report().Amount, money("BTC 1"));
  common::fenwox::Transaction tx;
  tx.Phase = common::fenwox::TxPhase::TRANSMITTING;
  // Differs from the published BTC 1 on purpose, so the check below can tell which of the two
  // prices the report took.
  tx.Price = money("mBTC 900");
  TradeTestAccess::setTransaction(t, "", tx);
  EXPECT_EQ(t.report().Phase, "TRANSMITTING");  // the transaction wins over the bid
  EXPECT_EQ(t.report().Amount, money("mBTC 900"));
}

TEST_F(TradeTest, StateJson) {
  Trade::Init i = init(3, BidType::SELL);
  // The expected text contains the start time, so it has to be fixed.
  i.now = *base::parseRFC3339("2024-05-06T07:08:09.5Z");
  Trade t(std::move(i));
  t.Publish(money("mBTC 1.5"));
  TradeTestAccess::setBid(t, "b<1>");
  // No work is held, so BytesTotal is 0 and BytesHeld is reported as 0, not as 0 - 10.
  t.recordProgress(10, 4);
  // The fields the local API has always had keep their names and order; the
  // new ones follow.
  EXPECT_EQ(activityStateJson(t.report()),
            R"({"Type":"SELL","Article":"art","Alive":true,"Accepted":true,"Amount":"mBTC 1.5","BidId":"b\u003c1\u003e",)"
            R"("TxId":"","Info":"","Phase":"","BytesTotal":0,"BytesToTransfer":10,"BytesTransferred":4,)"
            R"("Started":"2024-05-06T07:08:09.5Z","Ended":"","Price":"mBTC 1.5","Fee":"BTC 0","TransferReported":true,)"
            R"("BytesHeld":0,"Result":"","WaitingFor":"","ChunksTotal":0,"ChunksHeld":0,"ReceiveReported":false,)"
            R"("BytesReceived":0,"BytesExpected":0,"ChunksReceived":0,"Progress":""})");
}

// What the report tells of a trade beyond its phase: when it ran, the price
// and fee, what of the work the seller held, the result, what it waits for.
TEST_F(TradeTest, ReportForTheUser) {
  base::Time before = base::Time::now();
  Trade buy(init(4, BidType::BUY));
  ActivityState waiting = buy.report();
  EXPECT_EQ(waiting.WaitingFor, "a BUY mandate for article art");
  EXPECT_EQ(waiting.Ended, "");
  EXPECT_EQ(waiting.Price, Money());
  EXPECT_FALSE(waiting.TransferReported);
  auto started = base::parseRFC3339(waiting.Started);
  ASSERT_TRUE(started.has_value()) << waiting.Started;
  EXPECT_GE(started->instant, before.instant);

  buy.Publish(money("mBTC 2"));
  oxel::TemporaryPtr tmp = manager.GetStorage().Create("work");
  ASSERT_TRUE(tmp->Write(std::string(1000, 'w')).has_value());
  ASSERT_TRUE(tmp->Close().has_value());
  // The trade gets its own handle and keeps it until Dispose, so the temporary can go right away.
  buy.holdWork(tmp->File());
  tmp->Dispose();
  // The seller held 700 of the work's 1000 bytes.
  buy.recordProgress(300, 300);
  common::fenwox::Transaction tx;
  tx.Phase = common::fenwox::TxPhase::UNVERIFIED;
  tx.Price = money("mBTC 1.8");
  tx.Fee = money("uBTC 20");
  TradeTestAccess::setTransaction(buy, "", tx);
  oxel::TemporaryPtr res = manager.GetStorage().Create("result");
  ASSERT_TRUE(res->Write(std::string("result")).has_value());
  ASSERT_TRUE(res->Close().has_value());
  oxel::FilePtr result = res->File();
  res->Dispose();
  // Built before the handle is moved into the trade, since `result` must not be read afterwards.
  std::string resultPath = "/file/" + result->Key().String();
  buy.holdResult(std::move(result));
  buy.end(base::Error());

  ActivityState done = buy.report();
  EXPECT_EQ(done.WaitingFor, "");
  // Price stays what was published, while Amount follows the transaction's price.
  EXPECT_EQ(done.Price, money("mBTC 2"));
  EXPECT_EQ(done.Amount, money("mBTC 1.8"));
  EXPECT_EQ(done.Fee, money("uBTC 20"));
  EXPECT_TRUE(done.TransferReported);
  // 1000 bytes of work less the 300 that had to be transferred.
  EXPECT_EQ(done.BytesHeld, 700);
  EXPECT_EQ(done.Result, resultPath);
  auto ended = base::parseRFC3339(done.Ended);
  ASSERT_TRUE(ended.has_value()) << done.Ended;
  EXPECT_GE(ended->instant, started->instant);
  // Disposing keeps the end's time and the report's figures.
  buy.Dispose();
  EXPECT_EQ(buy.report().Ended, done.Ended);
  // The work file is released by now, so the 700 must come from the size kept at Dispose: 1000 -
  // 300.
  EXPECT_EQ(buy.report().BytesHeld, 700);

  // A sell only a local buy can clear waits for nothing of the user's; a
  // remote one for a SELL mandate; a trade ended unmatched for nothing.
  Trade local(init(5, BidType::SELL, true));
  EXPECT_EQ(local.report().WaitingFor, "");
  Trade sell(init(6, BidType::SELL));
  EXPECT_EQ(sell.report().WaitingFor, "a SELL mandate for article art");
  sell.end(base::Error());
  EXPECT_EQ(sell.report().WaitingFor, "");
  EXPECT_NE(sell.report().Ended, "");
}

// The trade's interruptible waits, through the wait for clearance.
TEST_F(TradeTest, InterruptibleWaitEndsOnConditionOrCancellation) {
  size_t tasksBefore = base::runningTaskCount();

  // The condition clears: no error.
  Trade t(init(1, BidType::BUY));
  base::Context ctx;
  // Publish may run before or during the wait; both orders pass, because the wait checks its
  // condition before it sleeps.
  base::Task clearer = base::spawn("clearer", [&] { t.Publish(money("BTC 1")); });
  EXPECT_TRUE(t.awaitClearance(ctx, log.logger()));
  clearer.join();

  // Cancelled while the condition still holds: ErrInterrupted, promptly.
  Trade u(init(2, BidType::BUY));
  base::Context cancelled;
  base::Task canceller = base::spawn("canceller", [&] { cancelled.cancel(); });
  auto start = std::chrono::steady_clock::now();
  auto r = u.awaitClearance(cancelled, log.logger());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInterrupted));
  // No watcher outlives its wait.
  EXPECT_EQ(base::runningTaskCount(), tasksBefore);
}

TEST_F(TradeTest, AwaitClearance) {
  {
    Trade t(init(1, BidType::BUY));
    base::Task publisher = base::spawn("publisher", [&] { t.Publish(money("BTC 2")); });
    EXPECT_TRUE(t.awaitClearance(base::Context(), log.logger()));
    publisher.join();
    EXPECT_TRUE(log.contains("Awaiting clearance"));
    EXPECT_TRUE(log.contains("Got trade clearance. Price: BTC 2"));
  }
  {
    Trade t(init(2, BidType::BUY));
    base::Context ctx;
    base::Task canceller = base::spawn("canceller", [&] { ctx.cancel(); });
    auto r = t.awaitClearance(ctx, log.logger());
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Error awaiting clearance: The request was interrupted");
    // The added prefix changes the message but not the identity: callers can still test for the
    // sentinel.
    EXPECT_TRUE(r.error().is(ErrInterrupted));
  }
}

TEST_F(TradeTest, TransmissionToken) {
  // With a single transmission token, one trade holding it is enough to make the other wait.
  manager.SetTokenLimits(1, 1);
  Trade a(init(1, BidType::BUY)), b(init(2, BidType::BUY));
  base::Context ctx;
  ASSERT_TRUE(a.awaitTransmissionToken(ctx));
  // Must fail at once: waiting here would never end, as the trade itself holds the only token.
  auto again = a.awaitTransmissionToken(ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Was already transmitting");

  // b waits for the only token; cancelling leaves it clear and the pool unchanged.
  base::Context bctx;
  base::Result<void> got = base::ok();
  base::Task waiter = base::spawn("b", [&] { got = b.awaitTransmissionToken(bctx); });
  // The cancellation may come before or during the wait. Either way `a` holds the token, so the
  // wait cannot succeed.
  bctx.cancel();
  waiter.join();
  ASSERT_FALSE(got);
  // `got` is written by the task, so it is read only after the join.
  EXPECT_TRUE(got.error().is(ErrInterrupted));
  EXPECT_FALSE(b.transmitting());
  b.returnTransmissionToken();  // holds none: returns none

  // Returned twice, one token goes back: exactly one more checkout succeeds.
  a.returnTransmissionToken();
  a.returnTransmissionToken();
  ASSERT_TRUE(b.awaitTransmissionToken(ctx));
  base::Context third;
  // Cancelled in advance, so the attempt below fails instead of blocking while `b` holds the
  // token.
  third.cancel();
  EXPECT_FALSE(a.awaitTransmissionToken(third));
  b.returnTransmissionToken();
  EXPECT_TRUE(a.awaitTransmissionToken(ctx));
  a.returnTransmissionToken();
}

TEST_F(TradeTest, DisposeRetiresAndReleasesFiles) {
  auto buy = *NewBuy(manager, ArticleId("art"), nullptr, std::nullopt);
  oxel::FilePtr work = testing::storeContent(manager.GetStorage(), "some work");
  buy->GetTrade().holdWork(work->Duplicate());
  // The reference counts are not part of the general storage interface, hence the cast to the RAM
  // store.
  auto ram = std::dynamic_pointer_cast<oxel::ram::ramStorage>(manager.GetStoragePtr());
  ASSERT_TRUE(ram);
  // One reference is the test's own handle, the other the duplicate given to the trade; Dispose
  // must drop only the latter.
  EXPECT_EQ(ram->refsOf(work->Key()), 2);
  buy->Dispose();
  EXPECT_EQ(ram->refsOf(work->Key()), 1);
  EXPECT_EQ(manager.GetActivityByKey(buy->GetKey()), nullptr);
  ASSERT_EQ(manager.GetActivities().size(), 1u);  // in the history
  // "some work" is 9 bytes, a size remembered after the trade let go of its file.
  EXPECT_EQ(buy->GetState().BytesTotal, 9);       // the report survives
}

}  // namespace
}  // namespace fenwox::client
