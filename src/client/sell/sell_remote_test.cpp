// The remote sell against the project's own HTTP server playing the market,
// with a real worker program; the test plays the work receiver, calling the
// sell's HandleWork and HandleReceipt as the receiver's request tasks do.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "base/sha256.h"
#include "base/task.h"
#include "client/engine/activity_manager.h"
#include "client/sell/sell_activity.h"
#include "client/sell/worker_manager.h"
#include "client/testing/testing_util.h"
#include "common/bitcoin/keypair.h"
#include "common/protocol/scripted_market.h"
#include "common/protocol/service.h"
#include "oxel/ram/storage.h"

namespace fenwox::client {
namespace {

using common::fenwox::Bid;
using common::fenwox::Transaction;
using common::fenwox::TxPhase;
using common::fenwox::TxState;
using common::protocol::testing::ScriptedMarket;
using testing::eventually;
using testing::TestWorker;
using namespace std::chrono_literals;

// A receiver that is only its URL and its disposal.
class TestReceiver : public WorkReceiver {
 public:
  void Dispose() override {
    std::lock_guard g(mutex_);
    disposed_ = true;
  }
  std::pair<bool, base::Error> IsDisposed() const override {
    std::lock_guard g(mutex_);
    return {disposed_, error_};
  }
  std::string URL() const override { return "http://192.0.2.7:8082/0123abcd/"; }
  void fail(base::Error e) {
    std::lock_guard g(mutex_);
    disposed_ = true;
    error_ = std::move(e);
  }

 private:
  mutable std::mutex mutex_;
  bool disposed_ = false;
  base::Error error_;
};

// The market's side of one transaction "t1": the test moves its phase; the
// sell's messages are recorded. With `loseAnswers` the market applies each
// message by its rules instead and the answer is lost (the connection cut).
class MarketTransaction {
 public:
  explicit MarketTransaction(ScriptedMarket& m) {
    m.on("/nonce", ScriptedMarket::reply(200, "N"));
    m.on("/bid", ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}}));
    Bid matched;
    matched.State = common::fenwox::BidState::MATCHED;
    matched.Transaction = "t1";
    m.on("/bid/b1", ScriptedMarket::reply(200, matched.MarshalJSON(), {{"ETag", "\"b\""}}));
    m.on("/tx/t1", [this](net::ResponseWriter& w, const ScriptedMarket::Seen& s) {
      std::lock_guard g(mutex_);
      if (s.method == "POST") {
        messages_.push_back(s.body);
        if (loseAnswers_) {
          auto m = testing::applyMessage(tx_, s.body);
          EXPECT_TRUE(m.Accepted) << m.RejectMessage;
          return w.abort();
        }
        w.header().set("Location", "/tx/t1");
        w.writeHeader(303);
        return;
      }
      w.header().set("ETag", "\"" + std::to_string(tx_.Revision) + "\"");
      (void)base::writeString(w, tx_.MarshalJSON());
    });
  }
  // Back to a fresh transaction, messages forgotten.
  void reset() {
    std::lock_guard g(mutex_);
    int64_t revision = tx_.Revision + 1;
    Transaction fresh;
    fresh.Buyer = tx_.Buyer;
    fresh.WorkHash = tx_.WorkHash;
    fresh.WorkSecretHash = tx_.WorkSecretHash;
    tx_ = fresh;
    tx_.Revision = revision;
    messages_.clear();
  }
  void change(const std::function<void(Transaction&)>& f) {
    std::lock_guard g(mutex_);
    f(tx_);
    ++tx_.Revision;
  }
  void loseAnswers() {
    std::lock_guard g(mutex_);
    loseAnswers_ = true;
  }
  Transaction tx() const {
    std::lock_guard g(mutex_);
    return tx_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard g(mutex_);
    return messages_;
  }
  // The first message whose body starts with `prefix`, or "".
  std::string message(std::string_view prefix) const {
    for (const auto& m : messages()) {
      if (m.starts_with(prefix)) return m;
    }
    return "";
  }

 private:
  mutable std::mutex mutex_;
  Transaction tx_;
  std::vector<std::string> messages_;
  bool loseAnswers_ = false;
};

Thash hashOf(const oxel::SKey& k) {
  Thash h;
  h.bytes = k.bytes;
  return h;
}

Thash workSecretHash(const Thash& workHash, const Thash& secret) {
  Thash h;
  h.bytes = base::sha256(std::string(workHash.view()) + std::string(secret.view()));
  return h;
}

class RemoteSellTest : public ::testing::Test {
 protected:
  RemoteSellTest() : tx(market) {
    common::protocol::setServiceURL(market.url());
    secret.bytes.fill(0x5a);
    work = testing::storeContent(am.GetStorage(), "the work");
    tx.change([&](Transaction& t) {
      t.Buyer = buyer->GetAddress();
      t.WorkHash = hashOf(work->Key());
      t.WorkSecretHash = workSecretHash(*t.WorkHash, secret);
    });
  }
  ~RemoteSellTest() override { common::protocol::setServiceURL(savedURL); }

  WorkerManagerOptions options() {
    WorkerManagerOptions o;
    o.blockDelay = 50ms;
    o.logger = log.logger();
    o.newWorkReceiver = [this](WorkReceiverParams p) -> base::Result<std::shared_ptr<WorkReceiver>> {
      std::lock_guard g(mutex);
      handler = p.handler;
      receiverInfo = p.info;
      receiver = std::make_shared<TestReceiver>();
      return std::static_pointer_cast<WorkReceiver>(receiver);
    };
    return o;
  }

  // Registers the worker, publishes its sell and waits for the sell to
  // establish itself; returns the sell.
  std::shared_ptr<Activity> establishedSell(WorkerManager& wm, const std::string& pushURL) {
    EXPECT_TRUE(wm.RegisterWorker(WorkerInfo{"w1", ArticleId("art"), "http-push", pushURL}, seller));
    std::shared_ptr<Activity> sell;
    EXPECT_TRUE(eventually([&] {
      for (const auto& a : am.GetActivities()) {
        ActivityState st = a->GetState();
        if (st.Type == "SELL" && st.Alive && !st.Accepted) sell = a;
      }
      return sell != nullptr;
    }));
    if (!sell) return nullptr;
    EXPECT_TRUE(sell->Publish(*common::money::ParseMoney("BTC 0.001")));
    EXPECT_TRUE(eventually([&] { return !tx.message("txid=t1&workerurl=").empty(); }));
    return sell;
  }
  std::shared_ptr<WorkHandler> theHandler() {
    std::lock_guard g(mutex);
    return handler;
  }
  static bool ended(const std::shared_ptr<Activity>& a) {
    return eventually([&] { return !a->GetState().Alive; });
  }

  const std::string savedURL = common::protocol::serviceURL();
  ScriptedMarket market;
  MarketTransaction tx;
  testing::LogCapture log;
  ActivityManager am{oxel::ram::NewRamStorage(16 << 20), log.logger()};
  Identity seller = testing::keyPairOf('\x11'), buyer = testing::keyPairOf('\x22');
  Thash secret;
  oxel::FilePtr work;
  std::mutex mutex;
  std::shared_ptr<WorkHandler> handler;  // guarded by mutex
  std::shared_ptr<TestReceiver> receiver;  // guarded by mutex
  std::string receiverInfo;  // guarded by mutex
};

TEST_F(RemoteSellTest, SellsThroughTheMarket) {
  TestWorker worker;
  WorkerManager wm(am, nullptr, options());
  auto sell = establishedSell(wm, worker.pushURL());
  ASSERT_TRUE(sell);
  EXPECT_TRUE(tx.message("txid=t1&workerurl=")
                  .starts_with("txid=t1&workerurl=http%3A%2F%2F192.0.2.7%3A8082%2F0123abcd%2F&signature="))
      << tx.message("txid=t1&workerurl=");
  EXPECT_EQ(receiverInfo, fmt::format("Sell #{}", sell->GetKey()));

  // The buyer's work arrives before the transaction is TRANSMITTING: the
  // handler waits for it.
  auto h = theHandler();
  ASSERT_TRUE(h);
  base::Result<std::unique_ptr<base::ReadCloser>> result = base::fail(base::Error::make("not run"));
  auto receiving = base::spawn("receiver", [&] { result = h->HandleWork(log.logger(), *work, secret); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tx.message("buyersecret="), "") << "nothing is published before TRANSMITTING";
  tx.change([](Transaction& t) { t.Phase = TxPhase::TRANSMITTING; });
  receiving.join();
  ASSERT_TRUE(result) << result.error().message();
  auto got = base::readAll(**result);
  (void)(*result)->close();
  EXPECT_EQ(got.value_or(""), TestWorker::answerFor("the work"));
  EXPECT_TRUE(tx.message("buyersecret=").starts_with("buyersecret=" + secret.String() + "&txid=t1&signature="));

  // The receipt: signed by the buyer over the encrypted result's hash.
  std::string hash(64, 'c');
  auto signature = buyer->SignMessage(hash);
  ASSERT_TRUE(signature);
  ASSERT_TRUE(h->HandleReceipt(log.logger(), hash, *signature));
  std::string finished = tx.message("encresulthash=");
  EXPECT_TRUE(finished.starts_with("encresulthash=" + hash + "&encresulthashsig=")) << finished;
  EXPECT_NE(finished.find("&encresultkey="), std::string::npos) << finished;

  tx.change([](Transaction& t) { t.Phase = TxPhase::UNVERIFIED; });
  ASSERT_TRUE(ended(sell));
  EXPECT_EQ(sell->GetState().Info, "") << "UNVERIFIED is success";
  std::lock_guard g(mutex);
  EXPECT_TRUE(receiver->IsDisposed().first);
}

// Under load the market applied the messages but their answers did not come
// back in time ("timeout awaiting response headers"): the sell reads the
// transaction each time, sees its message applied, and trades on to the end
// instead of giving up its endpoint.
TEST_F(RemoteSellTest, SellsWhenTheMarketsAnswersAreLost) {
  tx.change([&](Transaction& t) {
    t.Seller = seller->GetAddress();
    t.Timeout = base::Time::now();
    t.Timeout.instant += std::chrono::hours(1);
  });
  tx.loseAnswers();
  TestWorker worker;
  WorkerManager wm(am, nullptr, options());
  auto sell = establishedSell(wm, worker.pushURL());
  ASSERT_TRUE(sell);
  // The sell takes its message as applied, where it used to give up.
  ASSERT_TRUE(eventually(
      [&] { return log.contains("The transaction shows the message applied") || !sell->GetState().Alive; }));
  ASSERT_TRUE(sell->GetState().Alive) << sell->GetState().Info;
  // The buyer establishes too: the market's rules take the transaction to TRANSMITTING.
  ASSERT_EQ(tx.tx().Phase, TxPhase::SELLER_ESTABLISHED);
  tx.change([](Transaction& t) { t.Phase = TxPhase::TRANSMITTING; });

  auto h = theHandler();
  ASSERT_TRUE(h);
  auto result = h->HandleWork(log.logger(), *work, secret);
  ASSERT_TRUE(result) << result.error().message() << "\n" << log.text();
  auto got = base::readAll(**result);
  (void)(*result)->close();
  EXPECT_EQ(got.value_or(""), TestWorker::answerFor("the work"));
  EXPECT_EQ(tx.tx().BuyerSecret, secret);

  std::string hash(64, 'c');
  auto signature = buyer->SignMessage(hash);
  ASSERT_TRUE(signature);
  ASSERT_TRUE(h->HandleReceipt(log.logger(), hash, *signature)) << log.text();
  EXPECT_EQ(tx.tx().Phase, TxPhase::UNVERIFIED);

  ASSERT_TRUE(ended(sell));
  EXPECT_EQ(sell->GetState().Info, "") << log.text();
  EXPECT_EQ(tx.messages().size(), 3u) << "each message sent once";
  size_t shown = 0;
  std::string text = log.text();
  for (size_t p = text.find("The transaction shows the message applied"); p != std::string::npos;
       p = text.find("The transaction shows the message applied", p + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, 3u) << text;
}

TEST_F(RemoteSellTest, RefusedWork) {
  struct Case {
    const char* name;
    bool wrongWork;
    bool wrongSecret;
    int workerStatus;
    std::string error;
    bool published;  // the buyer's secret went to the market
    bool rejected;   // "rejectwork" went to the market
  };
  const Case cases[] = {
      {"other work", true, false, 200, "WorkHash and received data do not match", false, false},
      {"wrong secret", false, true, 200, "buyer's secret does not match work hash and work secret hash", false, false},
      {"worker fails", false, false, 404, "Worker returned status: 404 Not Found", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tx.reset();
    TestWorker worker([&](net::ResponseWriter& w, net::Request&, const std::string&) { w.writeHeader(c.workerStatus); });
    auto options = this->options();
    WorkerManager wm(am, nullptr, options);
    auto sell = establishedSell(wm, worker.pushURL());
    ASSERT_TRUE(sell);
    tx.change([](Transaction& t) { t.Phase = TxPhase::TRANSMITTING; });
    oxel::FilePtr other = testing::storeContent(am.GetStorage(), "other work");
    Thash s = secret;
    if (c.wrongSecret) s.bytes[0] ^= 1;
    auto r = theHandler()->HandleWork(log.logger(), c.wrongWork ? *other : *work, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(!tx.message("buyersecret=").empty(), c.published);
    EXPECT_EQ(!tx.message("rejectwork=on").empty(), c.rejected);
    // The market ends the transaction in WORKING: the sell names the phase.
    tx.change([](Transaction& t) {
      t.Phase = TxPhase::WORKING;
      t.State = TxState::RETIRED;
    });
    ASSERT_TRUE(ended(sell));
    EXPECT_EQ(sell->GetState().Info, "Sell ended unexpectedly in phase WORKING");
    wm.UnregisterWorker("w1");
  }
}

TEST_F(RemoteSellTest, ReceiptSignedByAnotherKeyIsRefused) {
  TestWorker worker;
  WorkerManager wm(am, nullptr, options());
  auto sell = establishedSell(wm, worker.pushURL());
  ASSERT_TRUE(sell);
  std::string hash(64, 'd');
  auto forged = seller->SignMessage(hash);
  ASSERT_TRUE(forged);
  auto r = theHandler()->HandleReceipt(log.logger(), hash, *forged);
  EXPECT_FALSE(r);
  EXPECT_EQ(tx.message("encresulthash="), "") << "nothing goes to the market";
  // A failing receiver is reported with the end of the transaction.
  {
    std::lock_guard g(mutex);
    receiver->fail(base::Error::make("buyer went away"));
  }
  tx.change([](Transaction& t) { t.State = TxState::RETIRED; });
  ASSERT_TRUE(ended(sell));
  EXPECT_EQ(sell->GetState().Info, "Sell ended unexpectedly in phase ESTABLISHING. Additionally: buyer went away");
}

}  // namespace
}  // namespace fenwox::client
