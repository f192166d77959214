#include "client/engine/mandate.h"

#include <gtest/gtest.h>

#include "client/buy/buy_activity.h"
#include "client/buy/new_buy.h"
#include "client/engine/activity_manager.h"
#include "client/sell/new_sell.h"
#include "client/sell/sell_activity.h"
#include "client/testing/testing_util.h"

namespace fenwox::client {
namespace {

Money money(std::string_view text) { return *common::money::ParseMoney(text); }

class MandateTest : public ::testing::Test {
 protected:
  std::shared_ptr<BuyActivity> buy(const std::string& article, std::optional<Money> price = std::nullopt) {
    return *NewBuy(manager, ArticleId(article), nullptr, price);
  }
  ActivityKey addMandate(MandateInfo terms) {
    ActivityKey key = manager.NewKey();
    manager.RegisterMandate(key, std::make_shared<Mandate>(terms));
    return key;
  }
  static MandateInfo buyTerms(int64_t tradesLeft) {
    MandateInfo m;
    m.Type = BidType::BUY;
    m.Article = ArticleId("art");
    m.Price = money("mBTC 2");
    m.UseTradesLeft = true;
    m.TradesLeft = tradesLeft;
    return m;
  }

  testing::LogCapture log;
  ActivityManager manager{oxel::ram::NewRamStorage(1 << 20), log.logger()};
};

TEST_F(MandateTest, TradesLeftPublishesThatManyThenExpires) {
  ActivityKey key = addMandate(buyTerms(2));
  auto b1 = buy("art"), b2 = buy("art");
  auto mandates = manager.GetMandates();
  ASSERT_EQ(mandates.count(key), 1u);  // exhausted, but not yet found so
  EXPECT_EQ(mandates[key]->GetInfo().TradesLeft, 0);
  EXPECT_FALSE(mandates[key]->Expired());
  auto b3 = buy("art");
  for (auto& b : {b1, b2}) {
    EXPECT_TRUE(b->GetState().Accepted);
    EXPECT_EQ(b->GetState().Amount, money("mBTC 2"));
  }
  EXPECT_FALSE(b3->GetState().Accepted);
  EXPECT_TRUE(mandates[key]->Expired());
  EXPECT_TRUE(manager.GetMandates().empty());
}

TEST_F(MandateTest, TimeLimit) {
  MandateInfo terms = buyTerms(0);
  terms.UseTradesLeft = false;
  terms.UseUntil = true;
  terms.Until = base::Time::now();
  terms.Until.instant += std::chrono::hours(1);
  auto m = std::make_shared<Mandate>(terms);
  auto b = buy("art");
  base::Time now = base::Time::now();
  EXPECT_TRUE(m->Apply(*b, now));
  EXPECT_EQ(m->GetInfo().TradesLeft, -1);  // counted down even without the limit

  // At its time the mandate no longer applies and is removed at its next encounter.
  terms.Until = now;
  ActivityKey key = addMandate(terms);
  ASSERT_EQ(manager.GetMandates().count(key), 1u);
  auto late = buy("art");
  EXPECT_FALSE(late->GetState().Accepted);
  EXPECT_EQ(manager.GetMandates().count(key), 0u);
}

TEST_F(MandateTest, OnlyMatchingUnclearedActivitiesArePublished) {
  auto m = std::make_shared<Mandate>(buyTerms(5));
  base::Time now = base::Time::now();
  auto other = buy("other");
  auto priced = buy("art", money("BTC 1"));  // before the sell: a waiting sell would match it
  auto sell = *NewSell(manager, std::make_shared<testing::ParkedWorker>("art"), nullptr, false);
  EXPECT_FALSE(m->Apply(*other, now));   // other article
  EXPECT_FALSE(m->Apply(*sell, now));    // other bid type
  EXPECT_FALSE(m->Apply(*priced, now));  // already published with its own price
  EXPECT_EQ(priced->GetState().Amount, money("BTC 1"));
  EXPECT_EQ(m->GetInfo().TradesLeft, 5);
  EXPECT_FALSE(m->Expired());
}

TEST_F(MandateTest, PricedBuyIsNotOfferedToMandates) {
  ActivityKey key = addMandate(buyTerms(1));
  auto priced = buy("art", money("BTC 1"));
  EXPECT_EQ(priced->GetState().Amount, money("BTC 1"));
  EXPECT_EQ(manager.GetMandates()[key]->GetInfo().TradesLeft, 1);
}

TEST_F(MandateTest, LocallyMatchedActivityGetsNoMandate) {
  MandateInfo sellTerms = buyTerms(3);
  sellTerms.Type = BidType::SELL;
  ActivityKey key = addMandate(sellTerms);
  ActivityKey bkey = addMandate(buyTerms(3));
  auto b = buy("art");  // published by the BUY mandate
  EXPECT_TRUE(testing::published(*b));
  auto waiting = buy("art");
  EXPECT_TRUE(testing::published(*waiting));
  // A sell now: matches nothing (both buys are published) and takes the SELL mandate.
  auto s = *NewSell(manager, std::make_shared<testing::ParkedWorker>("art"), nullptr, false);
  EXPECT_TRUE(testing::published(*s));
  EXPECT_EQ(manager.GetMandates()[key]->GetInfo().TradesLeft, 2);

  // A buy with no mandate left for it meets a waiting local-only sell: matched, no mandate used.
  manager.UnregisterMandate(bkey);
  auto ls = *NewSell(manager, std::make_shared<testing::ParkedWorker>("art"), nullptr, true);
  EXPECT_FALSE(testing::published(*ls));  // local-only sells are never published
  EXPECT_EQ(manager.GetMandates()[key]->GetInfo().TradesLeft, 2);
  auto lb = buy("art");
  EXPECT_EQ(lb->GetState().Phase, fmt::format("LOCAL (#{})", ls->GetKey()));
  EXPECT_FALSE(testing::published(*lb));
}

TEST_F(MandateTest, NewMandateReachesOnlyActivitiesThatWaitForClearance) {
  auto waiting = buy("art");
  auto retired = buy("art");
  retired->Dispose();  // its program gave up while it waited for clearance
  // A buy whose upload failed: disposed before it ever had its work.
  auto failedUpload = *NewBuyAwaitingWork(manager, ArticleId("art"), nullptr, std::nullopt);
  failedUpload->Dispose();
  auto uploading = *NewBuyAwaitingWork(manager, ArticleId("art"), nullptr, std::nullopt);
  auto done = buy("art", money("BTC 1"));
  ActivityKey key = addMandate(buyTerms(5));
  EXPECT_TRUE(testing::published(*waiting));
  // Disposed buys are not alive and use up no trade; nor does one whose work is still arriving.
  EXPECT_FALSE(retired->GetState().Alive);
  EXPECT_FALSE(failedUpload->GetState().Alive);
  EXPECT_FALSE(testing::published(*retired));
  EXPECT_FALSE(testing::published(*failedUpload));
  EXPECT_FALSE(testing::published(*uploading));
  EXPECT_EQ(done->GetState().Amount, money("BTC 1"));
  EXPECT_EQ(manager.GetMandates()[key]->GetInfo().TradesLeft, 4);
  // Once it has its work, the uploading buy is cleared by the mandate (and
  // then fails: a buy without the node's key pair cannot trade remotely).
  oxel::FilePtr work = testing::storeContent(manager.GetStorage(), "work");
  auto r = uploading->PerformBuy(base::Context(), log.logger(), *work);
  EXPECT_TRUE(testing::published(*uploading));
  EXPECT_EQ(manager.GetMandates()[key]->GetInfo().TradesLeft, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNoIdentity)) << r.error().message();
  uploading->Dispose();
  work->Dispose();

  // A mandate that runs out during its first application is removed at its next encounter.
  auto a1 = buy("other"), a2 = buy("other");
  MandateInfo one = buyTerms(1);
  one.Article = ArticleId("other");
  ActivityKey k2 = addMandate(one);
  EXPECT_EQ(int(testing::published(*a1)) + int(testing::published(*a2)), 1);
  EXPECT_EQ(manager.GetMandates().count(k2), 0u);
}

TEST_F(MandateTest, UnregisterUnknownKeyIsIgnored) {
  ActivityKey key = addMandate(buyTerms(1));
  EXPECT_FALSE(manager.UnregisterMandate(key + 100));
  EXPECT_EQ(manager.GetMandates().size(), 1u);
  EXPECT_TRUE(manager.UnregisterMandate(key));
  EXPECT_TRUE(manager.GetMandates().empty());
  EXPECT_FALSE(manager.UnregisterMandate(key));
}

TEST(MandateInfoJson, FieldsInOrder) {
  MandateInfo m;
  m.Type = BidType::SELL;
  m.Article = ArticleId("a&b");
  m.Price = money("mBTC 1.5");
  m.UseTradesLeft = true;
  m.TradesLeft = 3;
  m.UseUntil = true;
  m.Until = *base::parseRFC3339("2026-12-20T05:30:00.5Z");
  EXPECT_EQ(mandateInfoJson(m),
            R"({"Type":1,"Article":"a\u0026b","Price":"mBTC 1.5","UseTradesLeft":true,"TradesLeft":3,)"
            R"("UseUntil":true,"Until":"2026-12-20T05:30:00.5Z"})");
}

}  // namespace
}  // namespace fenwox::client
