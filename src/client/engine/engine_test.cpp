// Local trades end to end: real worker programs (HTTP servers on 127.0.0.1),
// the worker manager's offer loops, and buys running in their own tasks.
#include <atomic>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/task.h"
#include "client/buy/buy_activity.h"
#include "client/buy/new_buy.h"
#include "client/engine/activity_manager.h"
#include "client/engine/mandate.h"
#include "client/sell/new_sell.h"
#include "client/sell/sell_activity.h"
#include "client/sell/worker_manager.h"
#include "client/testing/testing_util.h"

namespace fenwox::client {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestWorker;

// The same seed gives the same bytes, so a failing run can be repeated. The bytes take any value,
// zero included, so the content has to be handled by length and not as a C string.
std::string randomText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Gives each test its own log and activity manager. Most tests build their workers and
// WorkerManager in an inner block, so that these are destroyed before expectNoTaskLeft compares
// the task count.
class EngineTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so a task that log or am might have started counts as
  // "before" and not as a leak.
  void SetUp() override { tasksBefore_ = base::runningTaskCount(); }

  // The short delay lets a test wait for the next sell after a failure within its polling time.
  WorkerManagerOptions options(std::chrono::milliseconds delay = 150ms) {
    WorkerManagerOptions o;
    o.localOnly = true;
    o.blockDelay = delay;
    o.logger = log.logger();
    return o;
  }
  static WorkerInfo info(const std::string& id, const std::string& article, const std::string& url) {
    return WorkerInfo{id, ArticleId(article), "http-push", url};
  }
  // The registered sell of the article that waits for a buy, or null.
  std::shared_ptr<Activity> waitingSell(const std::string& article) {
    for (const auto& a : am.GetActivities()) {
      ActivityState s = a->GetState();
      // An empty Phase marks a sell without a match; once matched it reads "LOCAL (#key)". The
      // lookup by key leaves out a sell that has been disposed and so is no longer registered.
      if (s.Type == "SELL" && s.Alive && s.Article == ArticleId(article) && s.Phase.empty() &&
          am.GetActivityByKey(a->GetKey())) {
        return a;
      }
    }
    return nullptr;
  }
  std::shared_ptr<Activity> awaitSell(const std::string& article) {
    std::shared_ptr<Activity> s;
    // The assignment inside the condition keeps the very sell that ended the wait, without a
    // second lookup that might find another. On a timeout s stays null, so callers assert on it
    // before they use it.
    EXPECT_TRUE(eventually([&] { return (s = waitingSell(article)) != nullptr; })) << "no sell for " << article;
    return s;
  }
  static bool ended(const std::shared_ptr<Activity>& a) {
    // Polls, because a sell ends in its worker's task, which may be a little behind the buy that
    // the test has just seen finish.
    return eventually([&] { return !a->GetState().Alive; });
  }
  static WorkerState stateOf(const WorkerManager& wm, const std::string& id) {
    for (const auto& w : wm.ListWorkers()) {
      if (w.Info.Id == id) return w;
    }
    // An unknown id gives a default state, so a polling caller just tries again and does not have
    // to handle a missing worker.
    return WorkerState{};
  }
  void expectNoTaskLeft() {
    // Waits instead of comparing once, since a task may still be winding down when the test body
    // is done.
    EXPECT_TRUE(eventually([&] { return base::runningTaskCount() == tasksBefore_; }, 5s))
        << base::runningTaskCount() << " tasks running, " << tasksBefore_ << " before";
  }

  // Declared before am, which is given its logger, so that the log is destroyed after the manager.
  testing::LogCapture log;
  ActivityManager am{oxel::ram::NewRamStorage(64 << 20), log.logger()};

 private:
  size_t tasksBefore_ = 0;
};

TEST_F(EngineTest, LocalBuyAndSellRunEndToEnd) {
  {
    // Declared before the manager, so that the HTTP server is still there while the manager's
    // offer loop shuts down.
    TestWorker worker;
    WorkerManager wm(am, nullptr, options());
    EXPECT_TRUE(wm.RegisterWorker(info("w1", "art", worker.pushURL()), nullptr));
    // The sell has to be waiting before the buy exists: the test then knows which sell gets
    // matched and can check its key in the phases below.
    auto sell = awaitSell("art");
    ASSERT_TRUE(sell);
    EXPECT_TRUE(sell->GetState().Accepted);  // local-only

    auto buy = *NewBuy(am, ArticleId("art"), nullptr, std::nullopt);
    // 1048576 random bytes and 4 more, so the size is not a round power of two.
    std::string work = randomText(1 << 20, 1) + "tail";
    oxel::FilePtr workFile = testing::storeContent(am.GetStorage(), work);
    auto result = buy->PerformBuy(base::Context(), log.logger().New("Buy"), *workFile);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(testing::readContent(**result), TestWorker::answerFor(work));
    EXPECT_EQ(worker.lastContentType(), "application/octet-stream");

    ActivityState b = buy->GetState();
    // Buy and sell name each other's key in Phase, which shows that these two were matched.
    EXPECT_EQ(b.Phase, fmt::format("LOCAL (#{})", sell->GetKey()));
    EXPECT_FALSE(b.Alive);
    EXPECT_EQ(b.Info, "");
    EXPECT_EQ(b.BytesTotal, static_cast<int64_t>(work.size()));
    // PerformBuy can return before the sell's task has recorded its end, so the sell is awaited
    // before its fields are read.
    ASSERT_TRUE(ended(sell));
    EXPECT_EQ(sell->GetState().Info, "");
    EXPECT_EQ(sell->GetState().Phase, fmt::format("LOCAL (#{})", buy->GetKey()));

    // A worker that answered 200 stays busy: no new sell until it registers again.
    ASSERT_TRUE(eventually([&] { return stateOf(wm, "w1").Blockers == 1; }));
    // The wait above has left one blocker, the busy one. Without that wait, finding no sell on the
    // next line could just mean that the manager had not got round to offering one.
    EXPECT_FALSE(stateOf(wm, "w1").Idle);
    EXPECT_EQ(waitingSell("art"), nullptr);
    EXPECT_TRUE(wm.RegisterWorker(info("w1", "art", worker.pushURL()), nullptr));
    EXPECT_TRUE(awaitSell("art"));
    // Registering again brought a new waiting sell, but without a second buy no work is pushed.
    EXPECT_EQ(worker.pushes(), 1);

    buy->Dispose();
    EXPECT_EQ(am.GetActivityByKey(buy->GetKey()), nullptr);
  }
  // The log is searched after the block has ended and the manager is gone, so the closing lines of
  // its tasks are looked for once those tasks have had their chance to write them.
  EXPECT_TRUE(log.contains(fmt::format("Local match: #")));
  EXPECT_TRUE(log.contains("[Worker \"w1\"] Registered: {w1 art http-push http://127.0.0.1:"));
  EXPECT_TRUE(log.contains("Returned from PerformSell successfully"));
  EXPECT_TRUE(log.contains("] Sell finished"));
  EXPECT_TRUE(log.contains("[Buy] Got local clearance. Matched with #"));
  EXPECT_TRUE(log.contains("[Buy] Buy finished"));
  expectNoTaskLeft();
}

// Runs one failing trade per row and follows the failure to three places: the buy's error, the
// sell's Info and the worker's LastError. Then it checks whether the worker is offered again.
TEST_F(EngineTest, WorkerFailures) {
  // Makes a handler that answers with a fixed status. The status is captured by value because the
  // handler runs long after this call has returned.
  auto answer = [](int status) {
    return [status](net::ResponseWriter& w, net::Request&, const std::string&) {
      w.writeHeader(status);
      (void)base::writeString(w, "no");
    };
  };
  struct Case {
    const char* name;
    TestWorker::Behaviour behaviour;  // null: nothing listens at the push URL
    bool idleAfter;
    std::string pushError;  // a prefix for failures without an answer
  };
  // Of the failures here just the 500 leaves the worker busy; the 404, the redirect and both
  // connection failures leave it idle. An empty pushError matches any text, for errors whose
  // wording comes from the network layer.
  const Case cases[] = {
      {"500", answer(500), false, "Worker returned status: 500 Internal Server Error"},
      {"404", answer(404), true, "Worker returned status: 404 Not Found"},
      {"connection cut", [](net::ResponseWriter&, net::Request&, const std::string&) { throw std::runtime_error("gone"); },
       true, ""},
      {"nothing listening", nullptr, true, ""},
      {"redirect",
       [](net::ResponseWriter& w, net::Request&, const std::string&) {
         // The target plays no part in the result: the sell has to fail with "Redirect
         // encountered" instead of following it.
         w.header().set("Location", "http://127.0.0.1:1/elsewhere");
         w.writeHeader(302);
       },
       true, "Redirect encountered"},
  };
  constexpr auto kDelay = 150ms;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The activity manager is shared by all rows, so each row gets an article and a worker id of
    // its own and cannot match what an earlier row left behind.
    std::string article = fmt::format("art{}", n), id = fmt::format("w{}", n);
    ++n;
    TestWorker worker(c.behaviour);
    // Started and then stopped, so the push URL is a real address at which nothing listens any
    // more.
    if (!c.behaviour) worker.stop();
    WorkerManager wm(am, nullptr, options(kDelay));
    EXPECT_TRUE(wm.RegisterWorker(info(id, article, worker.pushURL()), nullptr));
    auto sell = awaitSell(article);
    ASSERT_TRUE(sell);
    auto buy = *NewBuy(am, ArticleId(article), nullptr, std::nullopt);
    oxel::FilePtr workFile = testing::storeContent(am.GetStorage(), "work of " + article);
    auto result = buy->PerformBuy(base::Context(), log.logger(), *workFile);
    // Taken once the buy has returned, which may be slightly after the delay began. That is why
    // the check further down allows 20ms: 150ms - 20ms = 130ms at least.
    auto failedAt = std::chrono::steady_clock::now();
    ASSERT_FALSE(result);
    // The buy learns just which sell failed; the cause is kept on the seller's side, in the sell's
    // Info and the worker's LastError.
    EXPECT_EQ(result.error().message(), fmt::format("Sell didn't produce a result: #{}", sell->GetKey()));
    EXPECT_EQ(buy->GetState().Info, result.error().message());

    ASSERT_TRUE(ended(sell));
    std::string info = sell->GetState().Info;
    EXPECT_TRUE(info.starts_with("Worker finished with error: " + c.pushError)) << info;
    // LastError is written separately from the sell's end, so an ended sell does not mean that it
    // is already there.
    ASSERT_TRUE(eventually([&] { return !stateOf(wm, id).LastError.empty(); }));
    WorkerState ws = stateOf(wm, id);
    // The "20s" is expected as it stands although this test sets the delay to 150ms; the wait
    // itself is measured below.
    EXPECT_EQ(ws.LastError, "Error performing sell (delaying next sell by 20s): " + info);
    EXPECT_EQ(ws.Idle, c.idleAfter);
    if (c.idleAfter) {
      // Idle again at once; the next sell comes after the delay.
      auto next = awaitSell(article);
      EXPECT_GE(std::chrono::steady_clock::now() - failedAt, kDelay - 20ms);
      EXPECT_NE(next, nullptr);
    } else {
      // Busy: once the delay is over only the busy blocker is left, and no sell comes.
      ASSERT_TRUE(eventually([&] { return stateOf(wm, id).Blockers == 1; }));
      // Means something only because the wait above has outlasted the delay: from then on the busy
      // blocker alone holds back the next sell.
      EXPECT_EQ(waitingSell(article), nullptr);
    }
    buy->Dispose();
  }
  expectNoTaskLeft();
}

// A worker whose answer the HTTP client cannot take (a header field or a
// trailer over the 64 KiB a field may have; the parser may throw): the sell
// ends with an error, is disposed, the buy gets an error answer, and the
// worker is offered again.
TEST_F(EngineTest, WorkerAnswerWithOversizedFieldFailsTheSell) {
  // 70000 bytes is more than 64 KiB, which is 65536.
  const std::string big(70000, 'x');
  struct Case {
    const char* name;
    std::string answer;
    bool answered;  // a 200 was read: the worker stays busy until it registers again
  } cases[] = {
      {"header field", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok", false},
      {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Big\r\n\r\n2\r\nok\r\n0\r\nX-Big: " + big +
                      "\r\n\r\n",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string article = fmt::format("big{}", n), id = fmt::format("w{}", n);
    ++n;
    testing::RawWorker worker(c.answer);
    WorkerManager wm(am, nullptr, options());
    EXPECT_TRUE(wm.RegisterWorker(info(id, article, worker.pushURL()), nullptr));
    auto sell = awaitSell(article);
    ASSERT_TRUE(sell);
    auto buy = *NewBuy(am, ArticleId(article), nullptr, std::nullopt);
    oxel::FilePtr workFile = testing::storeContent(am.GetStorage(), "work of " + article);
    // A sell that never ends would make the buy wait for ever: the test gives up after a while.
    base::Context ctx;
    // Fired when the buy returns. waitFor gives false when the 10s pass first, and the helper task
    // then cancels the buy's context.
    base::Signal done;
    base::Task giveUp = base::spawn("give up", [&] {
      if (!done.waitFor(10s)) ctx.cancel();
    });
    auto result = buy->PerformBuy(ctx, log.logger(), *workFile);
    // Has to come before the join, which would otherwise wait until the 10s are over.
    done.fire();
    giveUp.join();
    ASSERT_FALSE(result);
    // Tells the two failures apart: an interrupted buy means that the helper task had to cancel
    // it, not that the sell failed as expected.
    EXPECT_FALSE(result.error().is(ErrInterrupted)) << "the sell never ended";
    EXPECT_EQ(result.error().message(), fmt::format("Sell didn't produce a result: #{}", sell->GetKey()));
    EXPECT_EQ(worker.pushes(), 1);

    ASSERT_TRUE(ended(sell));
    EXPECT_FALSE(sell->GetState().Info.empty());
    ASSERT_TRUE(eventually([&] { return !stateOf(wm, id).LastError.empty(); }));
    EXPECT_EQ(stateOf(wm, id).LastError, "Error performing sell (delaying next sell by 20s): " + sell->GetState().Info);
    // Disposed by its task: out of the registry, nothing of it locked in the store.
    EXPECT_TRUE(eventually([&] { return am.GetActivityByKey(sell->GetKey()) == nullptr; }));
    // The buy and the work file are released first, since the next check wants nothing locked in
    // the store and the test's own files would count as well.
    buy->Dispose();
    workFile->Dispose();
    EXPECT_EQ(am.GetStorage().GetUsageInfo().Locked, 0);

    // After a 200 the worker is busy and would get no further sell, so it has to report idle
    // first. In the header row no answer was read, and the next sell comes by itself after the
    // delay.
    if (c.answered) {
      EXPECT_TRUE(wm.RegisterWorker(info(id, article, worker.pushURL()), nullptr));
    }
    auto next = awaitSell(article);
    ASSERT_NE(next, nullptr);
    // A different key shows that this is a new sell and not the failed one found again.
    EXPECT_NE(next->GetKey(), sell->GetKey());
  }
  expectNoTaskLeft();
}

TEST_F(EngineTest, BuyCancelledWhileAwaitingClearance) {
  // This test has no WorkerManager, so no sell can turn up and the buy stays in its wait until it
  // is cancelled.
  auto buy = *NewBuy(am, ArticleId("nobody-sells-this"), nullptr, std::nullopt);
  oxel::FilePtr workFile = testing::storeContent(am.GetStorage(), "work");
  base::Context ctx;
  // Written by the buy's task and read after the join, so it needs no lock.
  base::Result<oxel::FilePtr> result = nullptr;
  base::Task t = base::spawn("buy", [&] { result = buy->PerformBuy(ctx, log.logger(), *workFile); });
  // Cancelling before the buy has reached this wait could end it at another step, with another
  // text in Info than the one checked below.
  ASSERT_TRUE(eventually([&] { return log.contains("Awaiting clearance"); }));
  ctx.cancel();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrInterrupted));
  EXPECT_EQ(buy->GetState().Info, "Error awaiting clearance: The request was interrupted");
  EXPECT_FALSE(buy->GetState().Alive);
  buy->Dispose();
}

TEST_F(EngineTest, UnregisteringAWorkerEndsItsWaitingSell) {
  {
    TestWorker worker;
    WorkerManager wm(am, nullptr, options());
    EXPECT_TRUE(wm.RegisterWorker(info("w1", "art", worker.pushURL()), nullptr));
    auto sell = awaitSell("art");
    ASSERT_TRUE(sell);
    // The sell is waiting for a buy at this point, so unregistering has to interrupt that wait;
    // its Info then reads as for any interrupted wait for clearance.
    wm.UnregisterWorker("w1");
    wm.UnregisterWorker("unknown");  // ignored
    ASSERT_TRUE(ended(sell));
    EXPECT_EQ(sell->GetState().Info, "Error awaiting clearance: The request was interrupted");
    EXPECT_TRUE(wm.ListWorkers().empty());
    // The sell was disposed by its task: it is in the history now.
    EXPECT_TRUE(eventually([&] { return am.GetActivityByKey(sell->GetKey()) == nullptr; }));
    EXPECT_TRUE(eventually([&] { return log.contains("Stopped offering"); }));
    // The sell ended without a match, so no work ever reached the worker program.
    EXPECT_EQ(worker.pushes(), 0);
  }
  EXPECT_TRUE(log.contains("[Worker \"w1\"] Unregistered: {w1 art http-push"));
  EXPECT_TRUE(log.contains("[Worker \"w1\"] No longer registered"));
  expectNoTaskLeft();
}

// A second registration under a known id counts as a report that the worker is idle. Its new
// article and URL appear in the log but do not replace the registered ones.
TEST_F(EngineTest, RegisteringTwiceKeepsTheFirstRegistration) {
  {
    TestWorker worker;
    WorkerManager wm(am, nullptr, options());
    EXPECT_TRUE(wm.RegisterWorker(info("w1", "art", worker.pushURL()), nullptr));
    ASSERT_TRUE(awaitSell("art"));
    EXPECT_TRUE(wm.RegisterWorker(info("w1", "other", "http://127.0.0.1:1/elsewhere"), nullptr));
    auto workers = wm.ListWorkers();
    ASSERT_EQ(workers.size(), 1u);
    // Compares the whole info, so a registration that took over just the URL or just the article
    // would show.
    EXPECT_EQ(workers[0].Info, info("w1", "art", worker.pushURL()));
    EXPECT_TRUE(workers[0].Idle);
    EXPECT_EQ(workers[0].Blockers, 1);  // the one sell
    EXPECT_EQ(waitingSell("other"), nullptr);
    EXPECT_TRUE(log.contains("[Worker \"w1\"] Reported idle: {w1 other http-push http://127.0.0.1:1/elsewhere}"));
    int sells = 0;
    // Adds 1 for each sell whether or not it is alive, so a second one that had already ended
    // would be noticed too.
    for (const auto& a : am.GetActivities()) sells += a->GetState().Type == "SELL";
    EXPECT_EQ(sells, 1);
  }
  expectNoTaskLeft();
}

// The sell is matched with a buy that is disposed before PerformBuy runs. It must notice this and
// end, instead of waiting for work that cannot come any more.
TEST_F(EngineTest, LocalSellWhoseBuyNeverRanEnds) {
  {
    TestWorker worker;
    WorkerManager wm(am, nullptr, options());
    EXPECT_TRUE(wm.RegisterWorker(info("w1", "art", worker.pushURL()), nullptr));
    auto sell = awaitSell("art");
    ASSERT_TRUE(sell);
    auto buy = *NewBuy(am, ArticleId("art"), nullptr, std::nullopt);
    buy->Dispose();  // its program went away before handing over the work
    ASSERT_TRUE(ended(sell));
    EXPECT_EQ(sell->GetState().Info, "Buy was no longer alive on start of local sell");
    // The sell gave up before the push, so the worker program was not bothered.
    EXPECT_EQ(worker.pushes(), 0);
  }
  expectNoTaskLeft();
}

TEST_F(EngineTest, PublishedTradesNeedRemoteTrading) {
  {
    // The price in the last argument is what makes this a published buy; the local trades in the
    // other tests pass nullopt there.
    auto buy = *NewBuy(am, ArticleId("art"), nullptr, *common::money::ParseMoney("BTC 1"));
    oxel::FilePtr workFile = testing::storeContent(am.GetStorage(), "work");
    auto r = buy->PerformBuy(base::Context(), log.logger(), *workFile);
    ASSERT_FALSE(r);
    // A published buy trades through the market, which takes the node's key pair.
    EXPECT_TRUE(r.error().is(ErrNoIdentity)) << r.error().message();
    // The buy fails before any trade, and the same message is kept in its Info for the report.
    EXPECT_EQ(buy->GetState().Info, ErrNoIdentity.message());
    buy->Dispose();

    // A sell published by a SELL mandate (the node has an external service).
    MandateInfo terms;
    // The mandate allows one sell of the article, so the worker's sell falls under its terms.
    terms.Type = BidType::SELL;
    terms.Article = ArticleId("art");
    terms.UseTradesLeft = true;
    terms.TradesLeft = 1;
    am.RegisterMandate(am.NewKey(), std::make_shared<Mandate>(terms));
    TestWorker worker;
    WorkerManagerOptions o = options();
    // The fixture's options keep sells local, and such a sell would simply wait for a local buy.
    // This has to be off for the sell to try remote trading and fail.
    o.localOnly = false;
    WorkerManager wm(am, nullptr, o);
    EXPECT_TRUE(wm.RegisterWorker(info("w1", "art", worker.pushURL()), nullptr));
    ASSERT_TRUE(eventually([&] { return !stateOf(wm, "w1").LastError.empty(); }));
    EXPECT_EQ(stateOf(wm, "w1").LastError,
              "Error performing sell (delaying next sell by 20s): " + ErrRemoteTradingUnavailable.message());
  }
  expectNoTaskLeft();
}

// A random source whose reads all fail, used to make the creation of a sell fail.
class BrokenRandom : public base::Reader {
 public:
  base::Result<size_t> read(std::span<char>) override { return base::fail(base::Error::make("random source broken")); }
};

// Stands outside the fixture because the activity manager needs its own random source. It
// therefore counts the tasks itself, before and after.
TEST(WorkerOffers, FailureToCreateASellDelaysTheNextAttempt) {
  size_t tasksBefore = base::runningTaskCount();
  // Handed to the manager by address, so it is declared outside the block and outlives it.
  BrokenRandom random;
  testing::LogCapture log;
  {
    ActivityManager am(oxel::ram::NewRamStorage(1 << 20), log.logger(), &random);
    WorkerManagerOptions o;
    o.blockDelay = 100ms;
    o.logger = log.logger();
    WorkerManager wm(am, nullptr, o);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wm.RegisterWorker(WorkerInfo{"w1", ArticleId("art"), "http-push", "http://127.0.0.1:1/"}, nullptr));
    // Counts how often the creation error stands in the log, one per attempt. The ++p moves past
    // the start of the last match; without it find would return the same place for ever.
    auto count = [&] {
      std::string text = log.text();
      size_t n = 0;
      for (size_t p = 0; (p = text.find("[Worker \"w1\"] Error creating sell: random source broken", p)) != std::string::npos; ++p) ++n;
      return n;
    };
    ASSERT_TRUE(eventually([&] { return count() >= 1; }));
    WorkerState ws = wm.ListWorkers().at(0);
    EXPECT_EQ(ws.LastError, "Error creating sell: random source broken");
    // The failure was on the engine's side, so the worker still counts as idle and is tried again
    // after the delay.
    EXPECT_TRUE(ws.Idle);
    EXPECT_TRUE(am.GetActivities().empty());  // nothing was registered
    ASSERT_TRUE(eventually([&] { return count() >= 2; }));
    // Two attempts have one delay between them, so at least 100ms have passed since before the
    // registration.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    // Two or more attempts came first, so the key drawn here is the third or a later one.
    EXPECT_GE(am.NewKey(), 3);  // each attempt used up a key
  }
  EXPECT_TRUE(eventually([&] { return base::runningTaskCount() == tasksBefore; }, 5s));
}

// Each worker costs a thread: beyond the bound a new worker is refused,
// while known ones may still report idle; an unregistered one frees its
// place once its offer loop has ended.
TEST_F(EngineTest, RegistrationsBeyondTheBoundAreRefused) {
  {
    WorkerManagerOptions o = options();
    // A bound of 2 is reached with few registrations. The URLs can point at a port without a
    // worker, as no buy is made and nothing is pushed.
    o.maxWorkers = 2;
    WorkerManager wm(am, nullptr, o);
    // Pins the default, which the tests otherwise leave unseen because they set a bound of their
    // own or stay far below it.
    EXPECT_EQ(WorkerManagerOptions{}.maxWorkers, 256u);
    ASSERT_TRUE(wm.RegisterWorker(info("w1", "art", "http://127.0.0.1:1/"), nullptr));
    ASSERT_TRUE(wm.RegisterWorker(info("w2", "art", "http://127.0.0.1:1/"), nullptr));
    auto refused = wm.RegisterWorker(info("w3", "art", "http://127.0.0.1:1/"), nullptr);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrTooManyWorkers));
    EXPECT_EQ(refused.error().message(), "Too many workers registered (at most 2)");
    EXPECT_TRUE(log.contains("[Worker \"w3\"] Not registered: {w3 art http-push http://127.0.0.1:1/}: Too many workers"));
    // Accepted although both places are taken: w1 is known, so this needs no new place.
    EXPECT_TRUE(wm.RegisterWorker(info("w1", "art", "http://127.0.0.1:1/"), nullptr));  // reports idle
    EXPECT_EQ(wm.ListWorkers().size(), 2u);

    wm.UnregisterWorker("w2");
    // Tried repeatedly, because w2 keeps its place until its loop has ended. The first success
    // ends the polling, so w3 is registered once.
    EXPECT_TRUE(eventually([&] { return bool(wm.RegisterWorker(info("w3", "art", "http://127.0.0.1:1/"), nullptr)); }));
    // Still two: w1 and w3, with w3 in the place of w2.
    EXPECT_EQ(wm.ListWorkers().size(), 2u);
  }
  expectNoTaskLeft();
}

// A worker costs one task, its offer loop, which also runs its sells: the
// bound on workers bounds the engine's threads, and a trade starts none.
TEST_F(EngineTest, AWorkerCostsOneTask) {
  {
    // Taken before the manager exists, so the difference measured below would also show a task
    // started by the manager itself.
    size_t before = base::runningTaskCount();
    WorkerManager wm(am, nullptr, options());
    constexpr int kWorkers = 3;
    for (int i = 0; i < kWorkers; ++i) {
      EXPECT_TRUE(wm.RegisterWorker(info(fmt::format("w{}", i), fmt::format("art{}", i), "http://127.0.0.1:1/"), nullptr));
    }
    // All sells have to be waiting before the count, or it could miss a task that a sell brings
    // with it.
    for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(awaitSell(fmt::format("art{}", i)));
    // Exactly 3 for 3 workers with a sell each: a task per sell would make it 6.
    EXPECT_TRUE(eventually([&] { return base::runningTaskCount() - before == kWorkers; }))
        << base::runningTaskCount() - before << " tasks for " << kWorkers << " workers with a sell each";
  }
  expectNoTaskLeft();
}

// 12 buyers make 6 trades each, 72 in all, against 6 workers, so buys have to queue for a worker
// that reports itself idle again.
TEST_F(EngineTest, ManyConcurrentLocalTrades) {
  constexpr int kArticles = 3, kWorkersPerArticle = 2, kBuyersPerArticle = 4, kBuysEach = 6;
  std::atomic<int> good{0}, bad{0};
  {
    std::vector<std::unique_ptr<TestWorker>> programs;
    // The handlers need the manager, which is built after them. The pointer is set before the
    // first worker registers, and no work is pushed before that, so a handler does not see it
    // null.
    WorkerManager* wmPtr = nullptr;
    std::vector<WorkerInfo> infos;
    for (int a = 0; a < kArticles; ++a) {
      for (int w = 0; w < kWorkersPerArticle; ++w) {
        // Handlers keep an index and not a reference to the element, because infos still grows and
        // push_back may move its elements. It is captured by value, as this variable ends with the
        // loop's turn.
        size_t index = infos.size();
        infos.push_back(info(fmt::format("w{}-{}", a, w), fmt::format("art{}", a), ""));
        // The worker answers, then reports itself idle again, as worker programs do.
        programs.push_back(std::make_unique<TestWorker>(
            [&, index](net::ResponseWriter& rw, net::Request&, const std::string& work) {
              rw.writeHeader(200);
              (void)base::writeString(rw, TestWorker::answerFor(work));
              EXPECT_TRUE(wmPtr->RegisterWorker(infos[index], nullptr));
            }));
        // The URL is known once the worker program runs, so the entry is added with an empty one
        // and completed here, before the worker registers.
        infos.back().PushURL = programs.back()->pushURL();
      }
    }
    WorkerManager wm(am, nullptr, options());
    wmPtr = &wm;
    for (const auto& i : infos) EXPECT_TRUE(wm.RegisterWorker(i, nullptr));

    std::vector<base::Task> buyers;
    for (int a = 0; a < kArticles; ++a) {
      for (int b = 0; b < kBuyersPerArticle; ++b) {
        // a and b are copied because the task outlives the loop's turn; the rest is captured by
        // reference and lives until the buyers are joined.
        buyers.push_back(base::spawn("buyer", [&, a, b] {
          for (int i = 0; i < kBuysEach; ++i) {
            // The prefix and the seed differ for each trade (a = 2, b = 3, i = 5 gives seed 2035),
            // so an answer delivered to the wrong buy does not compare equal. The random part
            // grows from 1000 to 1485 bytes.
            std::string work = fmt::format("work {} {} {} ", a, b, i) + randomText(1000 + 97 * i, a * 1000 + b * 10 + i);
            auto buy = *NewBuy(am, ArticleId(fmt::format("art{}", a)), nullptr, std::nullopt);
            oxel::FilePtr f = testing::storeContent(am.GetStorage(), work);
            auto r = buy->PerformBuy(base::Context(), log.logger(), *f);
            if (r && testing::readContent(**r) == TestWorker::answerFor(work)) {
              ++good;
            } else {
              ++bad;
              ADD_FAILURE() << (r ? "wrong result" : r.error().message());
            }
            buy->Dispose();
          }
        }));
      }
    }
    buyers.clear();  // joins every buyer
    EXPECT_EQ(good.load(), kArticles * kBuyersPerArticle * kBuysEach);
    EXPECT_EQ(bad.load(), 0);

    // Every activity has ended, except one waiting sell per worker.
    ASSERT_TRUE(eventually([&] {
      // Counts living activities of both kinds: 3 articles with 2 workers leave 6 sells, and a buy
      // still alive would spoil the count. It is polled because the last workers may still be
      // getting their next sell.
      int alive = 0;
      for (const auto& a : am.GetActivities()) alive += a->GetState().Alive;
      return alive == kArticles * kWorkersPerArticle;
    }));
    // The count above does not tell the articles apart; this shows that each of them still has a
    // sell on offer.
    for (int a = 0; a < kArticles; ++a) EXPECT_NE(waitingSell(fmt::format("art{}", a)), nullptr);
  }
  expectNoTaskLeft();
}

}  // namespace
}  // namespace fenwox::client
