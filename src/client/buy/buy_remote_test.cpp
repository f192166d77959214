// A whole remote buy against the project's own HTTP servers playing the
// market (scripted_market.h) and the seller's work receiver (test_seller.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include "base/form_values.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/task.h"
#include "client/buy/buy_activity.h"
#include "client/buy/new_buy.h"
#include "client/engine/activity_manager.h"
#include "client/testing/test_seller.h"
#include "client/testing/testing_util.h"
#include "common/bitcoin/keypair.h"
#include "common/bitcoin/signature.h"
#include "common/protocol/scripted_market.h"
#include "common/protocol/service.h"
#include "oxel/ram/storage.h"

namespace fenwox::client {
namespace {

using common::fenwox::Bid;
using common::fenwox::BidState;
using common::fenwox::Thash;
using common::fenwox::Transaction;
using common::fenwox::Treceipt;
using common::fenwox::Tsignature;
using common::fenwox::TxPhase;
using common::fenwox::TxState;
using common::protocol::testing::ScriptedMarket;
using testing::TestSeller;
using namespace std::chrono_literals;

// The market's side of one transaction "t1": its phase moves on the buyer's
// establish-buyer message (to `afterEstablish`, the hashes recorded), on the
// seller's receipt (UNVERIFIED with the receipt and the result key, as the
// seller's transmit-finished would), on the buyer's acceptresult (FINISHED,
// over) and on its rejectresult (WORK_DISPUTED). With `loseAnswers` the
// buyer's messages take effect but their answers are lost (the connection
// cut).
class MarketTx {
 public:
  MarketTx(ScriptedMarket& market, const TestSeller& seller, std::string buyer) {
    tx_.Buyer = std::move(buyer);
    tx_.Seller = "1Seller";
    tx_.WorkerURL = seller.url();
    market.on("/nonce", ScriptedMarket::reply(200, "N1"));
    market.on("/bid", ScriptedMarket::reply(303, "", {{"X-Bid-Key", "b1"}}));
    Bid b;
    b.State = BidState::MATCHED;
    b.Transaction = "t1";
    market.on("/bid/b1", ScriptedMarket::reply(200, b.MarshalJSON(), {{"ETag", "\"b\""}}));
    market.on("/tx/t1", [this](net::ResponseWriter& w, const ScriptedMarket::Seen& s) {
      if (s.method == "POST") {
        auto form = base::ParseQuery(s.body);
        std::lock_guard g(mutex_);
        if (form && form->Has("workhash")) {
          tx_.WorkHash = *Thash::FromHex(form->Get("workhash"));
          tx_.WorkSecretHash = *Thash::FromHex(form->Get("worksecrethash"));
          move(afterEstablish);
        }
        if (form && form->Has("acceptresult")) {
          accepted_ = true;
          move(TxPhase::FINISHED, TxState::RETIRED);
        }
        if (form && form->Has("rejectresult")) move(TxPhase::WORK_DISPUTED);
        if (loseAnswers) return w.abort();
        ScriptedMarket::reply(303, "", {{"Location", "/tx/t1"}})(w, s);
        return;
      }
      std::lock_guard g(mutex_);
      ScriptedMarket::reply(200, tx_.MarshalJSON(), {{"ETag", "\"r" + std::to_string(tx_.Revision) + "\""}})(w, s);
    });
  }

  // The seller's transmit-finished with `receipt` and `key` moves the transaction on.
  void released(const Treceipt& receipt, const common::fenwox::Tkey& key) {
    std::lock_guard g(mutex_);
    tx_.EncryptedResultReceipt = receipt;
    tx_.ResultDecryptionKey = key;
    move(TxPhase::UNVERIFIED);
  }
  void move(TxPhase phase, TxState state = TxState::ACTIVE) {
    tx_.Phase = phase;
    tx_.State = state;
    ++tx_.Revision;
  }
  void end() {
    std::lock_guard g(mutex_);
    move(tx_.Phase, TxState::RETIRED);
  }
  bool accepted() {
    std::lock_guard g(mutex_);
    return accepted_;
  }

  TxPhase afterEstablish = TxPhase::TRANSMITTING;
  std::atomic<bool> loseAnswers{false};

 private:
  std::mutex mutex_;
  Transaction tx_;  // guarded by mutex_
  bool accepted_ = false;
};

// The receipt of the form fields "encresulthash" and "encresulthashsig".
Treceipt receiptOf(const std::map<std::string, std::string>& form) {
  Treceipt r;
  auto h = Thash::FromHex(form.at("encresulthash"));
  auto sig = Tsignature::FromBase64(form.at("encresulthashsig"));
  EXPECT_TRUE(h && sig);
  if (h) r.Hash = *h;
  if (sig) r.HashSignature = *sig;
  return r;
}

class BuyRemoteTest : public ::testing::Test {
 protected:
  BuyRemoteTest() {
    common::protocol::setServiceURL(market.url());
    seller.buyerAddress = identity->GetAddress();
    // The seller forwards the receipt it got.
    seller.beforeAnswer[6] = [this](net::Request&) { tx.released(receiptOf(seller.receipt()), seller.resultKey); };
  }
  ~BuyRemoteTest() override { common::protocol::setServiceURL(savedURL); }

  std::shared_ptr<BuyActivity> newBuy() {
    auto b = NewBuy(manager, ArticleId("art"), identity, *common::money::ParseMoney("mBTC 2"));
    EXPECT_TRUE(b);
    return *b;
  }

  // How often the log holds `line`.
  size_t count(const std::string& line) {
    std::string text = log.text();
    size_t n = 0;
    for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
    return n;
  }

  const std::string savedURL = common::protocol::serviceURL();
  ScriptedMarket market;
  TestSeller seller;
  testing::LogCapture log;
  ActivityManager manager{oxel::ram::NewRamStorage(64 << 20), log.logger()};
  Identity identity = testing::keyPairOf('\x0b');
  MarketTx tx{market, seller, identity->GetAddress()};
};

TEST_F(BuyRemoteTest, BuysThroughTheMarketAndTheSeller) {
  std::mt19937_64 g(21);
  std::string work(300 << 10, '\0');
  for (auto& c : work) c = static_cast<char>(g());
  oxel::FilePtr workFile = testing::storeContent(manager.GetStorage(), work);
  const std::string workKey = workFile->Key().String();
  auto buy = newBuy();

  auto result = buy->PerformBuy(base::Context(), log.logger(), *workFile);
  ASSERT_TRUE(result) << result.error().message() << "\n" << log.text();
  // The seller's worker echoes: the decrypted result is the work, byte for byte.
  EXPECT_EQ(testing::readContent(**result), work);
  EXPECT_EQ(seller.work(), work);

  // The market learnt the work's hash and the hash binding it to the secret;
  // the secret itself went only to the seller.
  std::vector<ScriptedMarket::Seen> posts;
  for (const auto& s : market.seen("/tx/t1")) {
    if (s.method == "POST") posts.push_back(s);
  }
  ASSERT_GE(posts.size(), 1u);
  auto establish = base::ParseQuery(posts[0].body);
  ASSERT_TRUE(establish);
  EXPECT_EQ(establish->Get("workhash"), workKey);
  std::string secret = seller.buyerSecret();
  ASSERT_EQ(secret.size(), 64u);
  auto secretBytes = base::hexDecode(secret);
  ASSERT_TRUE(secretBytes);
  auto keyBytes = base::hexDecode(workKey);
  auto expected = base::sha256(*keyBytes + *secretBytes);
  EXPECT_EQ(establish->Get("worksecrethash"), base::hexEncode(expected));
  EXPECT_EQ(posts[0].body.find(secret), std::string::npos);
  EXPECT_FALSE(buy->GetTrade().transmitting()) << "the transmission token is back";
  EXPECT_TRUE(seller.receiptVerified());

  // In the background the buy accepts the result and ends with the transaction.
  ASSERT_TRUE(testing::eventually([&] { return tx.accepted(); }));
  // One poller follows the transaction from the establish message to its end.
  ASSERT_TRUE(testing::eventually([&] { return count("Transaction polling has stopped") == 1; }));
  // The background task has ended, not just logged its last line: the log
  // it writes to goes with the fixture.
  ASSERT_TRUE(testing::eventually([] {
    for (const auto& t : base::runningTasks()) {
      if (t.name == "finish buy") return false;
    }
    return true;
  }));
  EXPECT_FALSE(buy->GetState().Alive);
  EXPECT_EQ(buy->GetState().Info, "");
  EXPECT_EQ(count("Error finishing buy"), 0u);
  for (const char* line : {"Computed buyer's secret.", "[establishing] Phase TRANSMITTING reached.",
                           "[transmitting] Received result from seller (error: <nil>)", "Phase UNVERIFIED reached."}) {
    EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
  }
  result->get()->Dispose();
  buy->Dispose();
}

// Under load the market applied the buyer's messages but their answers did
// not come back in time: the buy reads the transaction, sees each message
// applied, and goes on to its result and to the end of the transaction.
TEST_F(BuyRemoteTest, BuysWhenTheMarketsAnswersAreLost) {
  tx.loseAnswers = true;
  oxel::FilePtr workFile = testing::storeContent(manager.GetStorage(), "work whose answers get lost");
  auto buy = newBuy();
  auto result = buy->PerformBuy(base::Context(), log.logger(), *workFile);
  ASSERT_TRUE(result) << result.error().message() << "\n" << log.text();
  EXPECT_EQ(testing::readContent(**result), "work whose answers get lost");
  ASSERT_TRUE(testing::eventually(
      [&] { return !buy->GetState().Alive && count("Transaction polling has stopped") == 1; }))
      << log.text();
  ASSERT_TRUE(testing::eventually([] {
    for (const auto& t : base::runningTasks()) {
      if (t.name == "finish buy") return false;
    }
    return true;
  }));
  EXPECT_TRUE(tx.accepted());
  EXPECT_EQ(buy->GetState().Info, "");
  EXPECT_EQ(count("Error finishing buy"), 0u);
  EXPECT_EQ(count("The transaction shows the message applied"), 2u) << log.text();
  result->get()->Dispose();
  buy->Dispose();
}

TEST_F(BuyRemoteTest, BothFailuresAreReported) {
  seller.failRequest = 2;
  seller.failBody = "no";
  // The seller failed; the market lets the transaction time out.
  seller.beforeAnswer[2] = [this](net::Request&) { tx.end(); };
  oxel::FilePtr workFile = testing::storeContent(manager.GetStorage(), "small work");
  auto buy = newBuy();
  auto result = buy->PerformBuy(base::Context(), log.logger(), *workFile);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Error awaiting UNVERIFIED phase: Transaction no longer active. Additionally: Error transmitting work and "
            "receiving encrypted result: Seller returned bad status '500 Internal Server Error' [response: \"no\"]");
  EXPECT_EQ(buy->GetState().Info, result.error().message());
  EXPECT_FALSE(buy->GetState().Alive);
  EXPECT_FALSE(tx.accepted());
  EXPECT_FALSE(buy->GetTrade().transmitting());
  buy->Dispose();
}

TEST_F(BuyRemoteTest, TransactionLeavingTheEstablishingPhases) {
  tx.afterEstablish = TxPhase::WORK_DISPUTED;
  oxel::FilePtr workFile = testing::storeContent(manager.GetStorage(), "small work");
  auto buy = newBuy();
  auto result = buy->PerformBuy(base::Context(), log.logger(), *workFile);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Error awaiting TRANSMITTING phase: Transaction in unexpected state");
  EXPECT_TRUE(seller.seen().empty()) << "the seller is never contacted";
  EXPECT_FALSE(buy->GetTrade().transmitting())
      << "every way out returns the transmission token";
  buy->Dispose();
}

// A seller whose transmit-finished carries a receipt the buyer did not give
// in this transaction (one the buyer signed in an earlier trade): when the
// transaction reaches UNVERIFIED the buyer neither decrypts nor accepts, it
// sends "rejectresult", and the buy fails naming both hashes. Presented
// instead of the buyer's own receipt, or while the buyer's transmission
// failed and it signed none.
struct ForeignReceiptCase {
  const char* name;
  int request;  // the seller's request before whose answer it sends transmit-finished
  bool fail;    // and answers it with a failure
};

void PrintTo(const ForeignReceiptCase& c, std::ostream* os) { *os << c.name; }

class ForeignReceiptTest : public BuyRemoteTest, public ::testing::WithParamInterface<ForeignReceiptCase> {};

TEST_P(ForeignReceiptTest, IsRejectedAndNothingIsAccepted) {
  const ForeignReceiptCase& c = GetParam();
  SCOPED_TRACE(c.name);
  const std::string earlierHash = base::hexEncode(base::sha256("an earlier trade's encrypted result"));
  Treceipt earlier{*Thash::FromHex(earlierHash), *Tsignature::FromBase64(*identity->SignMessage(earlierHash))};
  seller.beforeAnswer[c.request] = [&](net::Request&) { tx.released(earlier, seller.resultKey); };
  if (c.fail) {
    seller.failRequest = c.request;
    seller.failBody = "no";
  }
  oxel::FilePtr workFile = testing::storeContent(manager.GetStorage(), "small work");
  auto buy = newBuy();
  auto result = buy->PerformBuy(base::Context(), log.logger(), *workFile);
  ASSERT_FALSE(result);

  std::string given = c.fail ? "none" : seller.receipt()["encresulthash"];
  if (!c.fail) {
    EXPECT_TRUE(seller.receiptVerified()) << "the buyer signed its own receipt";
  }
  std::string expected =
      "Result rejected: the transaction's receipt is not the one given for the result received in it (receipt "
      "hash: " + earlierHash + ", result hash: " + given + ")";
  if (c.fail) {
    EXPECT_TRUE(result.error().message().starts_with(
        expected + ". Additionally: Error transmitting work and receiving encrypted result: "))
        << result.error().message();
  } else {
    EXPECT_EQ(result.error().message(), expected);
  }
  EXPECT_EQ(buy->GetState().Info, result.error().message());
  EXPECT_FALSE(buy->GetState().Alive);

  // "rejectresult" went to the market, signed by the buyer; "acceptresult" never.
  std::vector<std::string> documents;
  for (const auto& s : market.seen("/tx/t1")) {
    if (s.method != "POST") continue;
    auto form = base::ParseQuery(s.body);
    ASSERT_TRUE(form);
    std::string doc = s.body.substr(0, s.body.find("&signature="));
    EXPECT_TRUE(common::bitcoin::VerifySignatureBase64(doc, identity->GetAddress(), form->Get("signature"))) << doc;
    documents.push_back(doc);
  }
  ASSERT_EQ(documents.size(), 2u) << log.text();
  EXPECT_TRUE(documents[0].starts_with("txid=t1&workhash=")) << documents[0];
  EXPECT_EQ(documents[1], "rejectresult=on&txid=t1");
  EXPECT_FALSE(tx.accepted());
  buy->Dispose();
}

INSTANTIATE_TEST_SUITE_P(Receipts, ForeignReceiptTest,
                         ::testing::Values(ForeignReceiptCase{"instead of the buyer's own", 6, false},
                                           ForeignReceiptCase{"while no receipt was signed", 2, true}),
                         [](const auto& info) { return info.index == 0 ? "InsteadOfItsOwn" : "WithoutOne"; });

}  // namespace
}  // namespace fenwox::client
