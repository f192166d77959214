// Buys whose upload or worker misbehaves: a stalled or failed upload holds
// no worker and uses up no mandate; a worker whose answer cannot be read
// fails the buy instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/scope_guard.h"
#include "client/cmd/fenwox-client/web/testing/service_fixture.h"
#include "client/engine/activity.h"
#include "client/engine/mandate.h"
#include "client/engine/trade.h"
#include "common/fenwox/records.h"
#include "client/testing/testing_util.h"
#include "common/protocol/scripted_market.h"
#include "common/protocol/service.h"

namespace fenwox::client::cmd::fenwox_client::web {
namespace {

using client::testing::eventually;
using testing::kLoopback;
using testing::RawResponse;
using BuyTest = testing::InternalServiceTest;

const std::string kOctets = "application/octet-stream";

class BuyUploadTest : public BuyTest {
 protected:
  // The registered sell of the article that waits for clearance, or null.
  std::shared_ptr<client::Activity> waitingSell(const std::string& article) {
    for (const auto& a : am_->GetActivitiesSorted()) {
      client::ActivityState s = a->GetState();
      if (s.Type == "SELL" && s.Alive && s.Article.String() == article && s.Phase.empty() &&
          am_->GetActivityByKey(a->GetKey())) {
        return a;
      }
    }
    return nullptr;
  }
  std::shared_ptr<client::Activity> awaitSell(const std::string& article) {
    std::shared_ptr<client::Activity> s;
    EXPECT_TRUE(eventually([&] { return (s = waitingSell(article)) != nullptr; })) << "no sell for " << article;
    return s;
  }
  // The newest buy (registered or in the history), or null.
  std::shared_ptr<client::Activity> newestBuy() {
    std::shared_ptr<client::Activity> found;
    for (const auto& a : am_->GetActivitiesSorted()) {
      if (a->GetState().Type == "BUY") found = a;
    }
    return found;
  }
  // Starts a raw buy that announces `announced` bytes and sends only `sent`;
  // returns once the node has registered the buy.
  std::shared_ptr<client::Activity> startUpload(testing::Socket& s, const std::string& article, size_t announced,
                                                const std::string& sent) {
    auto before = newestBuy();
    EXPECT_TRUE(s.send("POST /buy/" + article + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kOctets +
                       "\r\nContent-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + sent));
    std::shared_ptr<client::Activity> buy;
    EXPECT_TRUE(eventually([&] { return (buy = newestBuy()) != nullptr && buy != before; }));
    return buy;
  }
};

// A buyer that stalls mid-upload holds no worker: the worker's sell waits on
// for a buy with complete work, and the stalled buy is matched once its work
// is complete. A buyer that hangs up mid-upload leaves the sell untouched.
TEST_F(BuyUploadTest, StalledUploadHoldsNoWorker) {
  testing::ReversingWorker& worker = addWorker("rev-1", "rev");
  auto sell = awaitSell("rev");
  ASSERT_TRUE(sell);

  std::string slowWork(4000, 's');
  testing::Socket slow(kLoopback, port());
  ASSERT_TRUE(slow.ok());
  auto stalled = startUpload(slow, "rev", slowWork.size(), slowWork.substr(0, 10));
  ASSERT_TRUE(stalled);
  // Listed, but not matched with the waiting sell while its work is incomplete.
  EXPECT_TRUE(stalled->GetState().Alive);
  ASSERT_EQ(stalled->GetState().Phase, "");
  ASSERT_EQ(waitingSell("rev"), sell);

  // Another buyer of the article is served by the worker at once.
  RawResponse other = post("/buy/rev", "other work", kOctets);
  ASSERT_EQ(other.status, 303) << other.body;
  EXPECT_EQ(get(other.header["location"]).body, "reversed:krow rehto");

  // The stalled upload completes and is served too.
  ASSERT_TRUE(slow.send(slowWork.substr(10)));
  auto answer = testing::parseResponse(slow.readAll());
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->status, 303) << answer->body;
  EXPECT_EQ(get(answer->header["location"]).body, "reversed:" + slowWork);

  // A buyer that hangs up mid-upload: 500 to nobody, the waiting sell is untouched.
  sell = awaitSell("rev");
  ASSERT_TRUE(sell);
  {
    testing::Socket gone(kLoopback, port());
    ASSERT_TRUE(startUpload(gone, "rev", 1000, "partial"));
  }
  ASSERT_TRUE(log_.waitFor("Error receiving work data from client: "));
  EXPECT_EQ(waitingSell("rev"), sell);
  ASSERT_EQ(wm_->ListWorkers().size(), 1u);
  EXPECT_EQ(wm_->ListWorkers()[0].LastError, "");
  RawResponse next = post("/buy/rev", "next", kOctets);
  ASSERT_EQ(next.status, 303) << next.body;
  EXPECT_EQ(get(next.header["location"]).body, "reversed:txen");
  EXPECT_EQ(worker.pushes(), 3);
}

// A buy whose upload failed is disposed: not alive, and a mandate granted
// afterwards spends its trade on the next real buy.
TEST_F(BuyUploadTest, FailedUploadUsesUpNoMandate) {
  std::shared_ptr<client::Activity> failed;
  {
    testing::Socket gone(kLoopback, port());
    failed = startUpload(gone, "m", 1000, "partial");
    ASSERT_TRUE(failed);
  }
  ASSERT_TRUE(log_.waitFor("Error receiving work data from client: "));
  ASSERT_TRUE(eventually([&] { return am_->GetActivityByKey(failed->GetKey()) == nullptr; }));
  EXPECT_FALSE(failed->GetState().Alive);
  EXPECT_NE(get("/activities").body.find("\"Alive\":false"), std::string::npos);

  ASSERT_EQ(post("/", "action=permit&type=BUY&articleid=m&price=mBTC+1&usetradesleft=on&tradesleft=1&validminutes=5",
                 "application/x-www-form-urlencoded")
                .status,
            303);
  auto mandates = am_->GetMandates();
  ASSERT_EQ(mandates.size(), 1u);
  ASSERT_EQ(mandates.begin()->second->GetInfo().TradesLeft, 1) << "the mandate was spent on the failed buy";
  // The next buy gets the clearance (and then fails: the market refuses its bid).
  common::protocol::testing::ScriptedMarket market;
  const std::string savedURL = common::protocol::serviceURL();
  common::protocol::setServiceURL(market.url());
  base::ScopeGuard restoreURL([&] { common::protocol::setServiceURL(savedURL); });
  market.on("/nonce", common::protocol::testing::ScriptedMarket::reply(200, "N1"));
  market.on("/bid", common::protocol::testing::ScriptedMarket::reply(200, "market closed"));
  RawResponse r = post("/buy/m", "work", kOctets);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error awaiting bid: Got status: \"200 OK\"\nResponse: market closed\n");
  EXPECT_EQ(mandates.begin()->second->GetInfo().TradesLeft, 0);
}

// How a waiting buy ends other than with its result: its program gives up,
// its bid expires unmatched, or the node stops. Each says why in the row and,
// to a program still there, in the answer (500), and leaves nothing held.
class WaitingBuyTest : public BuyUploadTest {
 protected:
  // Posts a complete buy to `target` (after "/buy/") on `s`; returns once
  // the node has registered it.
  std::shared_ptr<client::Activity> startBuy(testing::Socket& s, const std::string& target) {
    return startUpload(s, target, 4, "work");
  }
  // Whether a token of `pool` can be taken now; gives it back.
  bool tokenFree(const std::string& pool, int64_t limit) {
    base::Context ctx;
    ctx.cancel();  // no waiting: a free token is taken at once or not at all
    bool got = static_cast<bool>(am_->checkoutToken(ctx, pool, limit));
    if (got) am_->returnToken(pool);
    return got;
  }
  // The buy has ended, left the registry and holds no token; with
  // `lastOne`, nothing of the store is held any more either.
  void expectReleased(const std::shared_ptr<client::Activity>& buy, bool lastOne = true) {
    EXPECT_TRUE(eventually([&] { return am_->GetActivityByKey(buy->GetKey()) == nullptr; }));
    EXPECT_FALSE(buy->GetState().Alive);
    EXPECT_FALSE(buy->GetTrade().transmitting());
    if (lastOne) {
      EXPECT_TRUE(eventually([&] { return locked() == 0; })) << "store bytes still locked: " << locked();
    }
  }
};

const std::string kGaveUp = "The program gave up waiting: it closed its request before the buy was done. ";
const std::string kExpired = "The bid expired unmatched: no seller took it before the market retired it. ";
const std::string kStopping = "The node is stopping: the buy was ended before it was done. ";

// A buy that no mandate covers, whose program closes its connection.
TEST_F(WaitingBuyTest, ProgramThatGivesUpEndsTheBuyWithItsReason) {
  std::shared_ptr<client::Activity> buy;
  {
    testing::Socket s(kLoopback, port());
    ASSERT_TRUE(s.ok());
    buy = startBuy(s, "uncovered");
    ASSERT_TRUE(buy);
    ASSERT_TRUE(eventually([&] { return !buy->GetState().WaitingFor.empty(); }));
  }
  const std::string info = kGaveUp + "Error awaiting clearance: The request was interrupted";
  ASSERT_TRUE(log_.waitFor("Error receiving result from Fenwox network: " + info));
  EXPECT_EQ(buy->GetState().Info, info);
  EXPECT_TRUE(buy->GetState().WaitingFor.empty());
  expectReleased(buy);
  EXPECT_NE(get("/activities").body.find("\"Info\":\"" + info + "\""), std::string::npos);
}

// A priced buy whose bid the market lets expire answers 500 with the reason;
// a second buy of the article that waited for the first one's unmatched-bid
// token and whose program gave up meanwhile says that. Both tokens are
// back afterwards.
TEST_F(WaitingBuyTest, BidThatExpiresUnmatchedEndsTheBuyWithItsReason) {
  common::protocol::testing::ScriptedMarket market;
  const std::string savedURL = common::protocol::serviceURL();
  common::protocol::setServiceURL(market.url());
  base::ScopeGuard restoreURL([&] { common::protocol::setServiceURL(savedURL); });
  std::atomic<bool> expire{false};
  market.on("/nonce", common::protocol::testing::ScriptedMarket::reply(200, "N1"));
  market.on("/bid", common::protocol::testing::ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}}));
  market.on("/bid/b1", [&](net::ResponseWriter& w, const common::protocol::testing::ScriptedMarket::Seen&) {
    common::fenwox::Bid b;
    b.State = expire ? common::fenwox::BidState::EXPIRED : common::fenwox::BidState::PLACED;
    w.header().set("ETag", expire ? "\"e2\"" : "\"e1\"");
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)base::writeString(w, b.MarshalJSON());
  });

  testing::Socket first(kLoopback, port());
  ASSERT_TRUE(first.ok());
  first.setReceiveTimeout(std::chrono::seconds(10));
  auto bidding = startBuy(first, "exp?price=mBTC+1");
  ASSERT_TRUE(bidding);
  ASSERT_TRUE(eventually([&] { return bidding->GetState().BidId == "b1"; }));

  std::shared_ptr<client::Activity> queued;
  {
    testing::Socket second(kLoopback, port());
    ASSERT_TRUE(second.ok());
    queued = startBuy(second, "exp?price=mBTC+1");
    ASSERT_TRUE(queued);
    ASSERT_TRUE(eventually([&] { return queued->GetState().Accepted; }));
  }
  ASSERT_TRUE(log_.waitFor("Error receiving result from Fenwox network: " + kGaveUp + "The request was interrupted"));
  EXPECT_EQ(queued->GetState().Info, kGaveUp + "The request was interrupted");
  EXPECT_EQ(queued->GetState().BidId, "") << "the second buy never bid";
  expectReleased(queued, false);

  expire = true;
  auto answer = testing::parseResponse(first.readAll());
  ASSERT_TRUE(answer.has_value()) << "no answer";
  const std::string info = kExpired + "Error awaiting transaction: Bid expired without match";
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, info + "\n");
  EXPECT_EQ(bidding->GetState().Info, info);
  EXPECT_EQ(bidding->GetState().Phase, "EXPIRED");
  expectReleased(bidding);
  EXPECT_TRUE(tokenFree("unmatched-BUY-exp", am_->NumUnmatchedBids()));
  // Every transmission token is free again.
  base::Context now;
  now.cancel();
  int64_t taken = 0;
  while (taken <= am_->NumTransmittingBids() &&
         am_->checkoutToken(now, client::kTransmissionPool, am_->NumTransmittingBids())) {
    ++taken;
  }
  EXPECT_EQ(taken, am_->NumTransmittingBids());
  for (int64_t i = 0; i < taken; ++i) am_->returnToken(client::kTransmissionPool);
  EXPECT_EQ(market.seen("/bid").size(), 1u);
}

// A node whose service stops while a buy waits: the program still gets its
// answer, which says so, before the connections close.
TEST_F(WaitingBuyTest, NodeThatStopsAnswersItsWaitingBuys) {
  testing::Socket s(kLoopback, port());
  ASSERT_TRUE(s.ok());
  s.setReceiveTimeout(std::chrono::seconds(10));
  auto buy = startBuy(s, "uncovered");
  ASSERT_TRUE(buy);
  ASSERT_TRUE(eventually([&] { return !buy->GetState().WaitingFor.empty(); }));
  auto t0 = std::chrono::steady_clock::now();
  service_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "the stop waited out its grace";
  auto answer = testing::parseResponse(s.readAll());
  ASSERT_TRUE(answer.has_value()) << "no answer";
  const std::string info = kStopping + "Error awaiting clearance: The request was interrupted";
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, info + "\n");
  EXPECT_EQ(buy->GetState().Info, info);
  expectReleased(buy);
}

// A worker answering with a header field over 64 KiB: the buy gets an error
// answer instead of waiting for ever, and the sell is disposed.
TEST_F(BuyTest, WorkerWithOversizedAnswerFailsTheBuy) {
  client::testing::RawWorker worker("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'x') +
                                    "\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_EQ(post("/registerworker", "id=raw&article=big&pushurl=" + worker.pushURL(), "application/x-www-form-urlencoded")
                .status,
            200);
  std::shared_ptr<client::Activity> sell;
  ASSERT_TRUE(eventually([&] {
    for (const auto& a : am_->GetActivitiesSorted()) {
      if (a->GetState().Type == "SELL") sell = a;
    }
    return sell != nullptr;
  }));
  testing::Socket s(kLoopback, port());
  ASSERT_TRUE(s.ok());
  s.setReceiveTimeout(std::chrono::seconds(10));
  ASSERT_TRUE(s.send("POST /buy/big HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nwork"));
  auto r = testing::parseResponse(s.readAll());
  ASSERT_TRUE(r.has_value()) << "no answer";
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, fmt::format("Sell didn't produce a result: #{}\n", sell->GetKey()));
  EXPECT_EQ(worker.pushes(), 1);
  EXPECT_TRUE(eventually([&] { return am_->GetActivityByKey(sell->GetKey()) == nullptr; }));
  EXPECT_FALSE(sell->GetState().Alive);
  ASSERT_EQ(wm_->ListWorkers().size(), 1u);
  EXPECT_TRUE(wm_->ListWorkers()[0].LastError.starts_with("Error performing sell (delaying next sell by 20s): "));
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client::web
