// Several markets on one PostgreSQL database, as several processes would
// run them: each Market with a store (and so a pool and a change feed) of
// its own on the same database. What one process gives, two must give too:
// every bid matched once, none left unmatched when a match exists, nonces
// good for one use at either, sweeps at once retiring each record once.
#include "market/pg_store.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/form_values.h"
#include "market/market.h"
#include "market/test_books.h"
#include "market/test_participant.h"
#include "testing/temp_dir.h"

namespace fenwox::market {
namespace {

namespace cf = common::fenwox;
using testing::Backend;
using testing::Participant;
using testing::TestBooks;

common::money::Money money(std::string_view text) { return *common::money::ParseMoney(text); }

// Two markets on one fresh database, sharing the trusted key and a clock the
// test moves.
class TwoMarkets : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_BOOKS(books);
    key = *LoadOrCreateTrustedKey(dir / "trusted.wif");
    MarketOptions o;
    o.clock = [this] { return base::Time::utc(start + std::chrono::seconds(offset.load())); };
    for (int i = 0; i < 2; ++i) {
      stores[i] = books.open();
      ASSERT_TRUE(stores[i]);
      markets[i] = std::make_unique<Market>(*stores[i], key, o);
    }
  }

  // A signed bid form of `p` with a nonce from market `at`.
  base::Values bidForm(const Participant& p, int at, std::string_view type, std::string_view price) {
    auto nonce = markets[at]->Nonce();
    EXPECT_TRUE(nonce) << nonce.error().message();
    return *base::ParseQuery(p.bidForm(type, "work", price, *nonce));
  }

  fenwox::testing::TempDir dir;
  TestBooks books{Backend::PostgreSQL};
  KeyPairPtr key;
  base::Instant start{1800000000, 0};
  std::atomic<int64_t> offset{0};
  std::unique_ptr<MarketStore> stores[2];
  std::unique_ptr<Market> markets[2];
};

// Buyers and sellers place crossing bids at the same price from many
// threads through both markets at once: with as many buys as sells, every
// bid ends MATCHED, in exactly one transaction that names it, and every
// buyer's money is where the trades put it.
TEST_F(TwoMarkets, CrossingBidsFromManyThreadsAreEachMatchedOnce) {
  constexpr int kPerSide = 6, kBids = 12;  // participants per side, bids each
  std::vector<std::unique_ptr<Participant>> buyers, sellers;
  for (int i = 0; i < kPerSide; ++i) {
    buyers.push_back(std::make_unique<Participant>("http://unused/"));
    sellers.push_back(std::make_unique<Participant>("http://unused/"));
    ASSERT_TRUE(markets[i % 2]->BookDeposit(buyers.back()->address(), money("mBTC 1"), "d" + std::to_string(i)));
  }
  // Forms signed before the start, so that the bids race.
  std::vector<std::vector<std::pair<int, base::Values>>> forms(2 * kPerSide);
  for (int t = 0; t < 2 * kPerSide; ++t) {
    const Participant& p = t < kPerSide ? *buyers[t] : *sellers[t - kPerSide];
    for (int i = 0; i < kBids; ++i) {
      int at = (t + i) % 2;
      forms[t].emplace_back(at, bidForm(p, at, t < kPerSide ? "BUY" : "SELL", "uBTC 1"));
    }
  }
  std::latch go(2 * kPerSide);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kPerSide; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (auto& [at, form] : forms[t]) {
        auto r = markets[at]->PlaceBid(form);
        if (!r) {
          ADD_FAILURE() << r.error().message();
          ++refused;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(refused.load(), 0);

  auto bids = *stores[1]->RecentBids(1000);
  auto txs = *stores[0]->RecentTransactions(1000);
  ASSERT_EQ(bids.size(), size_t(2 * kPerSide * kBids));
  EXPECT_EQ(txs.size(), size_t(kPerSide * kBids)) << "a bid was left unmatched or matched twice";
  std::map<std::string, std::string> txOfBid;  // from the transactions
  for (const auto& [txId, tx] : txs) {
    EXPECT_TRUE(txOfBid.emplace(tx.BuyerBid, txId).second) << "buy " << tx.BuyerBid << " matched twice";
    EXPECT_TRUE(txOfBid.emplace(tx.SellerBid, txId).second) << "sell " << tx.SellerBid << " matched twice";
  }
  for (const auto& [id, bid] : bids) {
    EXPECT_EQ(bid.State, cf::BidState::MATCHED) << "bid " << id;
    ASSERT_TRUE(bid.Transaction) << "bid " << id;
    EXPECT_EQ(txOfBid[id], *bid.Transaction) << "bid " << id;
  }
  for (const auto& b : buyers) {
    auto a = *markets[0]->Account(b->address());
    EXPECT_EQ(a.BlockedAmount, kBids * money("uBTC 1").Amount);
    EXPECT_EQ(a.AvailableAmount + a.BlockedAmount, money("mBTC 1").Amount);
  }
  // Each transaction was counted once, by the market whose bid found the
  // other: a booking that ran again reports what its last run did.
  EXPECT_EQ(markets[0]->metrics().matches().value() + markets[1]->metrics().matches().value(), txs.size());
  auto& pg0 = static_cast<PgMarketStore&>(*stores[0]);
  auto& pg1 = static_cast<PgMarketStore&>(*stores[1]);
  std::cout << "transactions run again after a lost race: " << pg0.reruns() + pg1.reruns() << "\n";
}

// A buy and a sell that cross, placed at the same moment through the two
// markets, round after round in a new book each: each pair is matched to
// each other (neither booking may miss the other's bid and rest).
TEST_F(TwoMarkets, CrossingBidsPlacedAtOnceInTwoMarketsAreMatched) {
  constexpr int kRounds = 40;
  Participant buyer("http://unused/"), seller("http://unused/");
  ASSERT_TRUE(markets[0]->BookDeposit(buyer.address(), money("mBTC 1"), "d"));
  for (int round = 0; round < kRounds; ++round) {
    const std::string article = fmt::format("race-{}", round);
    std::pair<const Participant*, std::string_view> sides[2] = {{&buyer, "BUY"}, {&seller, "SELL"}};
    base::Values forms[2];
    for (int at : {0, 1}) {
      auto nonce = markets[at]->Nonce();
      ASSERT_TRUE(nonce);
      forms[at] = *base::ParseQuery(sides[at].first->bidForm(sides[at].second, article, "uBTC 1", *nonce));
    }
    std::string ids[2];
    std::latch go(2);
    std::vector<std::thread> threads;
    for (int at : {0, 1}) {
      threads.emplace_back([&, at] {
        go.arrive_and_wait();
        auto id = markets[at]->PlaceBid(forms[at]);
        EXPECT_TRUE(id) << id.error().message();
        if (id) ids[at] = *id;
      });
    }
    for (auto& t : threads) t.join();
    for (int at : {0, 1}) {
      auto json = stores[at]->BidJSON(ids[at]);
      ASSERT_TRUE(json && *json) << round;
      cf::Bid bid;
      ASSERT_TRUE(bid.UnmarshalJSON((*json)->json));
      ASSERT_EQ(bid.State, cf::BidState::MATCHED) << "round " << round << ": both bids rest";
    }
  }
}

// One account's money moved from both markets at once, each change in a
// transaction of its own: deposits to accounts that do not exist yet (the
// first save of a row no one could lock), one of them booked twice under one
// id, and then one participant's bids in several books at once. Every
// movement counts once: nothing is overwritten by a change made meanwhile.
TEST_F(TwoMarkets, OneAccountChangedFromBothMarketsAtOnceKeepsEveryMovement) {
  constexpr int kAccounts = 8;
  std::vector<std::unique_ptr<Participant>> ps;
  for (int i = 0; i < kAccounts; ++i) ps.push_back(std::make_unique<Participant>("http://unused/"));
  std::latch go(2 * kAccounts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAccounts; ++i) {
    for (int at : {0, 1}) {
      threads.emplace_back([&, i, at] {
        const std::string& who = ps[i]->address();
        go.arrive_and_wait();
        for (const std::string& uid : {fmt::format("own-{}-{}", i, at), fmt::format("same-{}", i)}) {
          auto r = markets[at]->BookDeposit(who, money("mBTC 1"), uid);
          EXPECT_TRUE(r) << r.error().message();
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  threads.clear();
  for (const auto& p : ps) {
    auto a = *markets[0]->Account(p->address());
    EXPECT_EQ(a.AvailableAmount, money("mBTC 3").Amount) << "a deposit lost, or one id booked twice";
    EXPECT_EQ(stores[1]->Deposits(p->address(), 10)->size(), 3u);
  }

  // One buyer's bids in four books, from four threads on both markets.
  constexpr int kThreads = 4, kBids = 10;
  const Participant& buyer = *ps[0];
  std::vector<std::vector<std::pair<int, base::Values>>> forms(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kBids; ++i) {
      int at = (t + i) % 2;
      auto nonce = markets[at]->Nonce();
      ASSERT_TRUE(nonce);
      forms[t].emplace_back(at, *base::ParseQuery(buyer.bidForm("BUY", fmt::format("book-{}", t), "uBTC 1", *nonce)));
    }
  }
  std::latch bidsGo(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bidsGo.arrive_and_wait();
      for (auto& [at, form] : forms[t]) {
        auto r = markets[at]->PlaceBid(form);
        EXPECT_TRUE(r) << r.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto a = *markets[1]->Account(buyer.address());
  EXPECT_EQ(a.BlockedAmount, kThreads * kBids * money("uBTC 1").Amount);
  EXPECT_EQ(a.AvailableAmount + a.BlockedAmount, money("mBTC 3").Amount);
}

// A nonce issued by one market is good for one use at either: used at the
// other, it is refused at both afterwards; raced for at both, it is taken
// once.
TEST_F(TwoMarkets, ANonceIsUsedOnceAcrossMarkets) {
  Participant p("http://unused/");
  ASSERT_TRUE(markets[0]->BookDeposit(p.address(), money("mBTC 1"), "d"));
  auto form = bidForm(p, 0, "BUY", "uBTC 1");
  ASSERT_TRUE(markets[1]->PlaceBid(form));
  for (int at : {0, 1}) {
    auto again = markets[at]->PlaceBid(form);
    ASSERT_FALSE(again) << at;
    EXPECT_TRUE(again.error().is(ErrUnauthorized));
    EXPECT_EQ(again.error().message(), "Unknown, used or expired nonce");
  }
  for (int round = 0; round < 20; ++round) {
    std::string nonce = *markets[round % 2]->nonces().issue();
    std::atomic<int> taken{0};
    std::latch go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      if (markets[0]->nonces().consume(nonce)) ++taken;
    });
    std::thread b([&] {
      go.arrive_and_wait();
      if (markets[1]->nonces().consume(nonce)) ++taken;
    });
    a.join();
    b.join();
    EXPECT_EQ(taken.load(), 1) << round;
  }
  EXPECT_FALSE(markets[1]->nonces().consume("00112233445566778899aabbccddeeff"));
}

// Both markets sweep at once, several rounds: every transaction past its
// deadline is retired and every old bid expired exactly once, so each buyer
// has all of its money back, and neither sweep fails.
TEST_F(TwoMarkets, SweepsOfBothMarketsAtOnceRetireEachRecordOnce) {
  constexpr int kTrades = 20;
  std::vector<std::unique_ptr<Participant>> buyers;
  Participant seller("http://unused/");
  for (int i = 0; i < kTrades; ++i) {
    buyers.push_back(std::make_unique<Participant>("http://unused/"));
    ASSERT_TRUE(markets[0]->BookDeposit(buyers.back()->address(), money("mBTC 1"), "d" + std::to_string(i)));
    ASSERT_TRUE(markets[i % 2]->PlaceBid(bidForm(seller, i % 2, "SELL", "uBTC 5")));
    ASSERT_TRUE(markets[(i + 1) % 2]->PlaceBid(bidForm(*buyers.back(), (i + 1) % 2, "BUY", "uBTC 5")));
    // A resting buy that only expires.
    ASSERT_TRUE(markets[i % 2]->PlaceBid(bidForm(*buyers.back(), i % 2, "BUY", "uBTC 1")));
  }
  offset += 3600;  // past every deadline and lifetime
  for (int round = 0; round < 3; ++round) {
    std::latch go(2);
    std::vector<std::thread> sweeps;
    for (int at : {0, 1}) {
      sweeps.emplace_back([&, at] {
        go.arrive_and_wait();
        auto r = markets[at]->Sweep();
        EXPECT_TRUE(r) << r.error().message();
      });
    }
    for (auto& t : sweeps) t.join();
  }
  auto txs = stores[0]->RecentTransactions(100);
  ASSERT_TRUE(txs);
  EXPECT_EQ(txs->size(), size_t(kTrades));
  for (const auto& [id, tx] : *txs) EXPECT_EQ(tx.State, cf::TxState::RETIRED) << id;
  auto bids = stores[1]->RecentBids(100);
  ASSERT_TRUE(bids);
  int expired = 0;
  for (const auto& [id, bid] : *bids) expired += bid.State == cf::BidState::EXPIRED;
  EXPECT_EQ(expired, kTrades);
  for (const auto& b : buyers) {
    auto a = *markets[1]->Account(b->address());
    EXPECT_EQ(a.AvailableAmount, money("mBTC 1").Amount) << "paid back twice, or not at all";
    EXPECT_EQ(a.BlockedAmount, 0);
  }
}

// A market whose clock is an hour ahead sweeps resting buys while the other
// market, which still finds them current, matches sells against them: each
// buy ends either matched or expired (never matched after its expiry, or
// expired after its match), and its buyer paid for what was matched only.
TEST_F(TwoMarkets, ABuyExpiredByOneMarketWhileTheOtherMatchesItEndsOneWay) {
  constexpr int kBuys = 40;
  MarketOptions late, now;
  late.clock = [this] { return base::Time::utc(start + std::chrono::hours(1)); };
  now.clock = [this] { return base::Time::utc(start); };
  now.txDeadline = std::chrono::hours(2);  // the sweep retires no trade
  Market sweeper(*stores[1], key, late), booking(*stores[0], key, now);
  Participant buyer("http://unused/"), seller("http://unused/");
  ASSERT_TRUE(markets[0]->BookDeposit(buyer.address(), money("mBTC 1"), "d"));
  for (int i = 0; i < kBuys; ++i) ASSERT_TRUE(markets[i % 2]->PlaceBid(bidForm(buyer, i % 2, "BUY", "uBTC 1")));
  std::vector<base::Values> sells;
  for (int i = 0; i < kBuys; ++i) sells.push_back(bidForm(seller, 0, "SELL", "uBTC 1"));
  std::latch go(2);
  std::thread selling([&] {
    go.arrive_and_wait();
    for (auto& form : sells) {
      auto r = booking.PlaceBid(form);
      EXPECT_TRUE(r) << r.error().message();
    }
  });
  go.arrive_and_wait();
  auto swept = sweeper.Sweep();
  EXPECT_TRUE(swept) << swept.error().message();
  selling.join();

  auto txs = stores[0]->RecentTransactions(1000);
  auto bids = stores[0]->RecentBids(1000);
  ASSERT_TRUE(txs && bids);
  std::set<std::string> traded;
  for (const auto& [id, tx] : *txs) EXPECT_TRUE(traded.insert(tx.BuyerBid).second);
  int matched = 0;
  for (const auto& [id, bid] : *bids) {
    if (bid.Type != cf::BidType::BUY) continue;
    EXPECT_TRUE(bid.State == cf::BidState::MATCHED || bid.State == cf::BidState::EXPIRED) << id;
    EXPECT_EQ(bid.State == cf::BidState::MATCHED, traded.contains(id)) << id;
    matched += bid.State == cf::BidState::MATCHED;
  }
  auto a = *markets[1]->Account(buyer.address());
  EXPECT_EQ(a.BlockedAmount, matched * money("uBTC 1").Amount) << "a matched buy was paid back";
  EXPECT_EQ(a.AvailableAmount + a.BlockedAmount, money("mBTC 1").Amount);
  std::cout << matched << " of " << kBuys << " buys matched before the sweep expired them\n";
}

// What the feed of each market hears, in order.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> items;  // GUARDED_BY(mutex): "b:<id>" / "t:<id>"
  MarketStore::ChangeListener listener() {
    return [this](MarketStore::EntityKind kind, const std::string& id) {
      std::lock_guard lock(mutex);
      items.push_back((kind == MarketStore::EntityKind::Bid ? "b:" : "t:") + id);
      changed.notify_all();
    };
  }
  // Waits (bounded) until `item` was heard.
  bool waitFor(const std::string& item, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return std::find(items.begin(), items.end(), item) != items.end(); });
  }
};

// Each market hears every committed change to a bid or a transaction, its
// own and the other's, after the commit (the record can be read there);
// nothing of a transaction that failed; and a feed whose connection was
// cut listens again and hears what is committed after that.
TEST_F(TwoMarkets, EveryMarketHearsEveryCommittedChange) {
  Heard heard[2];
  for (int i = 0; i < 2; ++i) stores[i]->setChangeListener(heard[i].listener());
  Participant buyer("http://unused/"), seller("http://unused/");
  ASSERT_TRUE(markets[0]->BookDeposit(buyer.address(), money("mBTC 1"), "d"));
  auto sell = markets[0]->PlaceBid(bidForm(seller, 0, "SELL", "uBTC 5"));
  ASSERT_TRUE(sell);
  auto buy = markets[1]->PlaceBid(bidForm(buyer, 1, "BUY", "uBTC 5"));
  ASSERT_TRUE(buy);
  auto bid = *stores[0]->BidJSON(*sell);
  ASSERT_TRUE(bid);
  cf::Bid matched;
  ASSERT_TRUE(matched.UnmarshalJSON(bid->json));
  ASSERT_TRUE(matched.Transaction);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    for (const std::string& item : {"b:" + *sell, "b:" + *buy, "t:" + *matched.Transaction}) {
      EXPECT_TRUE(heard[i].waitFor(item)) << item;
    }
  }
  // A refused transaction changes nothing and is not heard.
  ASSERT_FALSE(stores[0]->inTransaction([&](StoreSession& s) -> base::Result<void> {
    cf::Bid b = matched;
    b.State = cf::BidState::EXPIRED;
    if (auto u = s.UpdateBid(*sell, b); !u) return u;
    return base::fail(base::errorf("refused"));
  }));

  // The listening connections are cut; the feeds listen again.
  {
    auto c = PgConnection::connect(books.location());
    ASSERT_TRUE(c);
    auto r = (*c)->run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'LISTEN%'");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->rows(), 2);
  }
  // What is committed once a feed listens again is heard: place bids until
  // both heard one (those placed while a feed was away are not heard).
  std::string last;
  for (int i = 0; i < 100; ++i) {
    auto more = markets[i % 2]->PlaceBid(bidForm(seller, i % 2, "SELL", "BTC 1"));
    ASSERT_TRUE(more);
    last = "b:" + *more;
    const auto briefly = std::chrono::milliseconds(100);
    if (heard[0].waitFor(last, briefly) && heard[1].waitFor(last, briefly)) break;
  }
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(heard[i].waitFor(last)) << i;
  for (int i = 0; i < 2; ++i) {
    std::lock_guard lock(heard[i].mutex);
    // Placed, then matched; the refused expiry would be a third.
    EXPECT_EQ(std::count(heard[i].items.begin(), heard[i].items.end(), "b:" + *sell), 2) << i;
  }
  for (auto& s : stores) s->setChangeListener(nullptr);
}

// Several processes starting at once on a new database create its schema
// once between them (the others wait, then find it made); and a store whose
// connections the server dropped while idle (a restart, an administrator)
// serves its next lookups and transactions on new ones, without failing one.
TEST(PgMarketStore, SchemaMadeOnceByStoresOpeningAtOnceAndDroppedConnectionsAreReplaced) {
  TestBooks books(Backend::PostgreSQL);
  SKIP_UNLESS_BOOKS(books);
  constexpr int kStores = 4;
  std::vector<std::unique_ptr<PgMarketStore>> stores(kStores);
  std::latch go(kStores);
  std::vector<std::thread> openers;
  for (int i = 0; i < kStores; ++i) {
    openers.emplace_back([&, i] {
      go.arrive_and_wait();
      auto s = PgMarketStore::open(books.location(), PgStoreOptions{2});
      if (s) stores[i] = std::move(*s);
      EXPECT_TRUE(s) << s.error().message();
    });
  }
  for (auto& t : openers) t.join();
  for (const auto& s : stores) ASSERT_TRUE(s);

  auto admin = PgConnection::connect(books.location());
  ASSERT_TRUE(admin);
  auto cut = (*admin)->run(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid()");
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->rows(), kStores * 2);
  for (auto& s : stores) {
    for (int i = 0; i < 3; ++i) {  // more than the pool holds: every connection was dropped
      auto none = s->BidJSON("1");
      ASSERT_TRUE(none) << none.error().message();
      auto r = s->inTransaction([&](StoreSession& session) -> base::Result<void> {
        auto a = session.accounting().GetAccount("P");
        if (!a) return base::fail(a.error());
        a->AvailableAmount += 1;
        return session.accounting().SaveAccount(*a);
      });
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  int64_t total = 0;
  ASSERT_TRUE(stores[0]->inTransaction([&](StoreSession& s) -> base::Result<void> {
    total = s.accounting().GetAccount("P")->AvailableAmount;
    return base::ok();
  }));
  EXPECT_EQ(total, kStores * 3);
}

}  // namespace
}  // namespace fenwox::market
