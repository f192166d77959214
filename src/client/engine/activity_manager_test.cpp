#include "client/engine/activity_manager.h"

#include <gtest/gtest.h>

#include "client/buy/buy_activity.h"
#include "client/buy/new_buy.h"
#include "client/engine/mandate.h"
#include "client/sell/new_sell.h"
#include "client/sell/sell_activity.h"
#include "client/testing/testing_util.h"

namespace fenwox::client {
namespace {

using testing::ParkedWorker;

class ActivityManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<BuyActivity> buy(const std::string& article, std::optional<Money> price = std::nullopt) {
    auto b = NewBuy(manager, ArticleId(article), nullptr, price);
    EXPECT_TRUE(b);
    return *b;
  }
  std::shared_ptr<SellActivity> sell(const std::string& article, bool localOnly = false) {
    auto s = NewSell(manager, std::make_shared<ParkedWorker>(article), nullptr, localOnly);
    EXPECT_TRUE(s);
    return *s;
  }
  static std::string phase(const std::shared_ptr<Activity>& a) { return a->GetState().Phase; }

  testing::LogCapture log;
  ActivityManager manager{oxel::ram::NewRamStorage(1 << 20), log.logger()};
};

TEST_F(ActivityManagerTest, KeysAreSharedByActivitiesAndMandates) {
  EXPECT_EQ(buy("a")->GetKey(), 1);
  EXPECT_EQ(sell("b")->GetKey(), 2);
  EXPECT_EQ(manager.NewKey(), 3);
}

TEST_F(ActivityManagerTest, BuyAndSellOfOneArticleMatchWhenTheSecondRegisters) {
  auto s = sell("a");
  auto price = common::money::ParseMoney("BTC 1");
  auto b = buy("a", *price);  // a price does not keep a buy from a local match
  EXPECT_EQ(phase(s), fmt::format("LOCAL (#{})", b->GetKey()));
  EXPECT_EQ(phase(b), fmt::format("LOCAL (#{})", s->GetKey()));
  EXPECT_TRUE(b->GetState().Accepted);
  EXPECT_FALSE(testing::published(*b));  // the publish after registration did nothing
  EXPECT_TRUE(log.contains(fmt::format("[ActivityManager] Local match: #{} (new) - #{} (old)", b->GetKey(), s->GetKey())));
  // Both hold the one hand-off of the pair.
  auto handoff = b->GetTrade().localMatch();
  ASSERT_NE(handoff, nullptr);
  EXPECT_EQ(s->GetTrade().localMatch(), handoff);
  EXPECT_EQ(handoff->buyKey, b->GetKey());
  EXPECT_EQ(handoff->sellKey, s->GetKey());
}

TEST_F(ActivityManagerTest, IneligibleCandidatesAreNotMatched) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Activity>()> first;
    std::function<std::shared_ptr<Activity>()> second;
  };
  auto money = *common::money::ParseMoney("BTC 1");
  const Case cases[] = {
      {"two buys", [&] { return buy("x"); }, [&] { return buy("x"); }},
      {"two sells", [&] { return sell("x"); }, [&] { return sell("x"); }},
      {"other article", [&] { return sell("x"); }, [&] { return buy("y"); }},
      {"article differs in case", [&] { return sell("x"); }, [&] { return buy("X"); }},
      {"no longer alive",
       [&] {
         auto s = sell("x");
         s->GetTrade().end(base::Error());
         return s;
       },
       [&] { return buy("x"); }},
      {"already published",
       [&] {
         auto s = sell("x");
         EXPECT_TRUE(s->Publish(money));
         return s;
       },
       [&] { return buy("x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.first();
    auto second = c.second();
    EXPECT_EQ(phase(first), "");
    EXPECT_EQ(phase(second), "");
    EXPECT_FALSE(second->GetState().Accepted);  // still waits for clearance
    first->GetTrade().Dispose();
    second->GetTrade().Dispose();
  }
}

TEST_F(ActivityManagerTest, AlreadyMatchedActivityIsNotMatchedAgain) {
  auto s = sell("x");
  auto b1 = buy("x");
  auto b2 = buy("x");
  EXPECT_EQ(phase(b1), fmt::format("LOCAL (#{})", s->GetKey()));
  EXPECT_EQ(phase(b2), "");
  auto s2 = sell("x");  // the waiting buy finds its sell
  EXPECT_EQ(phase(b2), fmt::format("LOCAL (#{})", s2->GetKey()));
}

// A buy whose work is still arriving holds no sell: it is matched, offered
// to mandates and published only once its work is there.
TEST_F(ActivityManagerTest, BuyAwaitingWorkIsClearedOnceItsWorkIsThere) {
  auto s1 = sell("a");
  auto b = *NewBuyAwaitingWork(manager, ArticleId("a"), nullptr, std::nullopt);
  EXPECT_EQ(phase(s1), "");
  EXPECT_EQ(phase(b), "");
  EXPECT_TRUE(manager.GetActivityByKey(b->GetKey()));  // listed all the same
  auto s2 = sell("a");  // a new sell does not take it either
  EXPECT_EQ(phase(s2), "");
  manager.startClearance(b->GetKey(), std::nullopt);
  std::string p = phase(b);
  EXPECT_TRUE(p == fmt::format("LOCAL (#{})", s1->GetKey()) || p == fmt::format("LOCAL (#{})", s2->GetKey())) << p;
  manager.startClearance(b->GetKey(), std::nullopt);  // only once
  EXPECT_EQ(phase(b), p);

  auto price = *common::money::ParseMoney("BTC 1");
  auto priced = *NewBuyAwaitingWork(manager, ArticleId("z"), nullptr, price);
  EXPECT_FALSE(testing::published(*priced));
  manager.startClearance(priced->GetKey(), price);
  EXPECT_TRUE(testing::published(*priced));
  EXPECT_EQ(priced->GetState().Amount, price);

  // Disposed before its work came: never offered.
  auto gone = *NewBuyAwaitingWork(manager, ArticleId("a"), nullptr, std::nullopt);
  gone->Dispose();
  manager.startClearance(gone->GetKey(), std::nullopt);
  EXPECT_EQ(phase(gone), "");
  EXPECT_FALSE(gone->GetState().Alive);
  EXPECT_EQ(phase(p == fmt::format("LOCAL (#{})", s1->GetKey()) ? s2 : s1), "");
}

TEST_F(ActivityManagerTest, HistoryKeepsTheLastHundred) {
  auto live = buy("live");
  std::vector<ActivityKey> disposed;
  for (int i = 0; i < 101; ++i) {
    auto b = buy("gone");
    disposed.push_back(b->GetKey());
    b->Dispose();
  }
  auto all = manager.GetActivities();
  ASSERT_EQ(all.size(), 1 + ActivityManager::kHistorySize);
  EXPECT_EQ(all.front()->GetKey(), live->GetKey());                  // registered first
  EXPECT_EQ(all[1]->GetKey(), disposed[1]);                          // the oldest was dropped
  EXPECT_EQ(all.back()->GetKey(), disposed.back());                  // oldest first
  EXPECT_EQ(manager.GetActivityByKey(disposed.back()), nullptr);     // history not searched
  EXPECT_EQ(manager.GetActivityByKey(live->GetKey()), live);
  manager.unregister(12345);  // unknown: ignored
  EXPECT_EQ(manager.GetActivities().size(), 1 + ActivityManager::kHistorySize);
}

TEST_F(ActivityManagerTest, MatchedPairIsFreedOnceOutOfTheHistory) {
  std::weak_ptr<Activity> weakSell, weakBuy;
  {
    auto s = sell("x");
    auto b = buy("x");
    ASSERT_NE(b->GetTrade().localMatch(), nullptr);
    weakSell = s;
    weakBuy = b;
    s->GetTrade().Dispose();
    b->Dispose();
  }
  EXPECT_FALSE(weakSell.expired());  // held by the history
  for (size_t i = 0; i < ActivityManager::kHistorySize; ++i) buy("filler")->Dispose();
  // The pair does not keep itself alive through its mutual match.
  EXPECT_TRUE(weakSell.expired());
  EXPECT_TRUE(weakBuy.expired());
}

TEST_F(ActivityManagerTest, SortedListMixesLiveAndRetired) {
  auto a = buy("a");
  auto b = buy("b");
  auto c = buy("c");
  a->Dispose();
  c->Dispose();
  auto d = buy("d");
  auto sorted = manager.GetActivitiesSorted();
  std::vector<ActivityKey> keys;
  for (const auto& x : sorted) keys.push_back(x->GetKey());
  EXPECT_EQ(keys, (std::vector<ActivityKey>{1, 2, 3, 4}));
}

TEST(ActivityKeyParse, Table) {
  struct Case {
    const char* text;
    bool ok;
    ActivityKey want;  // on error: the key stays at 42
    const char* error;
  };
  const Case cases[] = {
      {"0", true, 0, ""},
      {"17", true, 17, ""},
      {"-17", true, -17, ""},
      {"+5", true, 5, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 42, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", false, 42, "parsing \"-9223372036854775809\": value out of range"},
      {"", false, 42, "parsing \"\": invalid syntax"},
      {"-", false, 42, "parsing \"-\": invalid syntax"},
      {"12a", false, 42, "parsing \"12a\": invalid syntax"},
      {" 1", false, 42, "parsing \" 1\": invalid syntax"},
      {"0x10", false, 42, "parsing \"0x10\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ActivityKey k = 42;
    auto r = ParseActivityKey(c.text, k);
    EXPECT_EQ(bool(r), c.ok);
    EXPECT_EQ(k, c.want);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace fenwox::client
