// MarketSeller: a seller of the trade network that is not a node, for the
// process tests of sellers that the node is not (a legacy seller, one
// without gzip) and of transfers that must stall.
//
// It is a real market participant with a key of its own: `offer` places a
// SELL bid signed with that key and, once the market matched it, a task of
// its own sends the seller's establishing message with the worker URL of a
// receiver on 127.0.0.1. `serve` makes a TestSeller that receiver: the
// buyer's secret is published when the work has arrived (before the
// encrypted result is answered) and the transmit-finished message with the
// result key goes out when the receipt has arrived (before it is answered),
// as a node's sell would. Any other receiver (a stalling one) may be given
// to `offer` by its URL alone.
//
// The market client is the process-wide one: the constructor points it at
// the network's market, so one network per test process at a time. Test-only;
// `offer` once; failures are reported as test failures. The destructor
// joins the task.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/signal.h"
#include "client/testing/test_seller.h"
#include "client/testing/testing_util.h"
#include "common/money/money.h"
#include "common/protocol/market.h"
#include "common/protocol/service.h"

namespace fenwox::tests::trade {

class MarketSeller {
 public:
  // A participant whose secret ends in `keyByte`, selling on the market at `marketURL`.
  MarketSeller(const std::string& marketURL, char keyByte) : key_(client::testing::keyPairOf(keyByte)) {
    common::protocol::setServiceURL(marketURL);
  }
  ~MarketSeller() {
    stop_.fire();
    if (task_.joinable()) task_.join();
  }
  MarketSeller(const MarketSeller&) = delete;
  MarketSeller& operator=(const MarketSeller&) = delete;

  const std::string& account() const { return key_->GetAddress(); }

  // Lets `receiver` speak for this seller: secret and receipt go to the market.
  void serve(client::testing::TestSeller& receiver) {
    auto publish = [this, &receiver](net::Request&) {
      auto secret = common::fenwox::Thash::FromHex(receiver.buyerSecret());
      ASSERT_TRUE(secret) << receiver.buyerSecret();
      auto r = common::protocol::SendTxMessagePublishBuyerSecret(txId(), *key_, *secret);
      EXPECT_TRUE(r) << r.error().message();
    };
    receiver.beforeAnswer[2] = publish;
    receiver.beforeAnswer[4] = publish;
    receiver.beforeAnswer[6] = [this, &receiver](net::Request&) {
      auto receipt = receiver.receipt();
      EXPECT_TRUE(receiver.receiptVerified());
      auto r = common::protocol::SendTxMessageTransmitFinished(
          txId(), *key_, receipt["encresulthash"], receipt["encresulthashsig"], receiver.resultKey.String());
      EXPECT_TRUE(r) << r.error().message();
    };
  }

  // Places a SELL bid of `article` at `price` and, in a task, establishes
  // the match with `workerURL` (at most 60 s from now).
  void offer(const std::string& article, const std::string& price, const std::string& workerURL) {
    common::fenwox::RawBid bid;
    bid.Type = common::fenwox::BidType::SELL;
    bid.Article = common::fenwox::ArticleId(article);
    bid.Price = *common::money::ParseMoney(price);
    auto id = common::protocol::PlaceBid(bid, *key_);
    ASSERT_TRUE(id) << id.error().message();
    task_ = std::thread([this, bidId = id->id, workerURL] { establish(bidId, workerURL); });
  }

  // The matched transaction's id ("" before the match).
  std::string txId() const {
    std::lock_guard g(mutex_);
    return txId_;
  }
  // Fired once the establishing message was accepted.
  const base::Signal& established() const { return established_; }

 private:
  void establish(const std::string& bidId, const std::string& workerURL) {
    // The market has no push: poll the bid, briefly, as a fast seller would.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string tx;
    while (tx.empty() && std::chrono::steady_clock::now() < end) {
      auto bid = common::protocol::FetchBid(bidId, "");
      if (bid && bid->value && bid->value->State == common::fenwox::BidState::MATCHED) {
        tx = bid->value->Transaction.value_or("");
      } else if (stop_.waitFor(std::chrono::milliseconds(50))) {
        return;
      }
    }
    ASSERT_FALSE(tx.empty()) << "the sell was not matched";
    {
      std::lock_guard g(mutex_);
      txId_ = tx;
    }
    auto r = common::protocol::SendTxMessageEstablishSeller(tx, *key_, workerURL);
    ASSERT_TRUE(r) << r.error().message();
    established_.fire();
  }

  const common::bitcoin::KeyPairPtr key_;
  mutable std::mutex mutex_;
  std::string txId_;  // guarded by mutex_
  base::Signal established_, stop_;
  std::thread task_;
};

}  // namespace fenwox::tests::trade
