// What only the SQLite store does: its log, its pages.
#include "market/sqlite_store.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/fenwox/account_documents.h"
#include "market/test_bids.h"
#include "testing/temp_dir.h"

namespace fenwox::market {
namespace {

namespace cf = common::fenwox;
using common::money::Currency;
using common::money::Money;

using testing::at;
using testing::makeBid;

std::unique_ptr<SqliteMarketStore> memoryStore() {
  auto s = SqliteMarketStore::open(":memory:");
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// The change listener hears, after each commit, of the bids and transactions
// the committed requests inserted or updated (each once per commit), never of
// what a failed request did, not even inside a group commit whose other
// requests stand; it may look the records up (they are committed then).
TEST(SqliteMarketStore, ChangeListenerHearsOfCommittedChangesOnly) {
  auto store = memoryStore();
  std::mutex mutex;
  std::vector<std::string> heard;  // "b" or "t" and the id; "!" when the record could not be read
  store->setChangeListener([&](MarketStore::EntityKind kind, const std::string& id) {
    bool bid = kind == MarketStore::EntityKind::Bid;
    auto rec = bid ? store->BidJSON(id) : store->TransactionJSON(id);
    std::lock_guard lock(mutex);
    heard.push_back((bid ? "b" : "t") + id + (rec && *rec ? "" : "!"));
  });
  auto take = [&] {
    std::lock_guard lock(mutex);
    return std::exchange(heard, {});
  };
  using Heard = std::vector<std::string>;

  // A bid inserted and updated in one request is heard of once.
  Bid bid = makeBid(cf::BidType::SELL, "x", Money{1, Currency::BTC}, "P", 0);
  Transaction tx;
  tx.Matched = at(0);
  tx.Timeout = at(60);
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    auto id = s.InsertBid(bid);
    if (!id) return base::fail(id.error());
    if (auto t = s.InsertTransaction(tx); !t) return base::fail(t.error());
    bid.State = cf::BidState::MATCHED;
    return s.UpdateBid(*id, bid);
  }));
  EXPECT_EQ(take(), (Heard{"b1", "t1"}));
  ASSERT_FALSE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    if (auto u = s.UpdateBid("1", bid); !u) return u;
    return base::fail(base::errorf("refused"));
  }));
  EXPECT_EQ(take(), Heard{});

  // Three requests queue behind one held inside its fn and are committed
  // together; the one that fails after its update is not heard of.
  std::latch inFn(1), release(1), done(3);
  std::thread holder([&] {
    store->submitTransaction(
        [&](StoreSession& s) {
          inFn.count_down();
          release.wait();
          return s.UpdateBid("1", bid);
        },
        [](base::Result<void>) {});
  });
  inFn.wait();
  auto insert = [&](StoreSession& s) -> base::Result<void> {
    auto id = s.InsertBid(bid);
    if (!id) return base::fail(id.error());
    return base::ok();
  };
  store->submitTransaction(insert, [&](base::Result<void>) { done.count_down(); });
  store->submitTransaction(
      [&](StoreSession& s) -> base::Result<void> {
        if (auto u = s.UpdateTransaction("1", tx); !u) return u;
        return base::fail(base::errorf("refused"));
      },
      [&](base::Result<void>) { done.count_down(); });
  store->submitTransaction(insert, [&](base::Result<void>) { done.count_down(); });
  release.count_down();
  holder.join();
  done.wait();
  EXPECT_EQ(take(), (Heard{"b1", "b2", "b3"}));
}

// Under continuous commits the log is still wholly copied by the
// checkpoint and then written again from its start, so its file stays at the
// size of what was committed between two checkpoints instead of growing
// with everything ever committed.
TEST(SqliteMarketStore, CheckpointsKeepTheLogBoundedUnderContinuousCommits) {
  fenwox::testing::TempDir dir;
  const std::string path = dir / "m.db";
  auto store = std::move(*SqliteMarketStore::open(path));
  auto commit = [&](int i) {
    return store->inTransaction([&](StoreSession& s) -> base::Result<void> {
      (void)s.InsertBid(makeBid(cf::BidType::SELL, "a", Money{1, Currency::BTC}, "P", i));
      cf::ParticipantAccount a = *s.accounting().GetAccount("P");
      a.AvailableAmount += 1;
      return s.accounting().SaveAccount(a);
    });
  };
  // What a hundred commits take in the log.
  constexpr int kFirst = 100;
  for (int i = 0; i < kFirst; ++i) ASSERT_TRUE(commit(i));
  const uintmax_t hundred = std::filesystem::file_size(path + "-wal");

  constexpr int kPerRound = 400, kRounds = 4;
  // The writer goes on committing while a checkpoint runs, but at most this
  // far past its round: on a busy disk a checkpoint's syncs can take longer
  // than all the commits, which would leave none after the checkpoints.
  constexpr int kAheadAtMost = 100;
  std::mutex mutex;
  std::condition_variable changed;
  int committed = 0;    // GUARDED_BY(mutex)
  int checkpoints = 0;  // GUARDED_BY(mutex)
  std::thread writer([&] {
    for (int i = 0; i < kPerRound * kRounds; ++i) {
      EXPECT_TRUE(commit(kFirst + i));
      std::unique_lock lock(mutex);
      ++committed;
      changed.notify_all();
      int round = committed / kPerRound;
      if (round >= 1 && round < kRounds && committed == round * kPerRound + kAheadAtMost) {
        changed.wait(lock, [&] { return checkpoints >= round; });
      }
    }
  });
  // A checkpoint after each round, while the writer goes on committing.
  for (int round = 1; round < kRounds; ++round) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return committed >= round * kPerRound; });
    }
    EXPECT_TRUE(store->Checkpoint());
    std::lock_guard lock(mutex);
    ++checkpoints;
    changed.notify_all();
  }
  writer.join();
  // Without starting afresh the log would hold all 1,700 commits by now;
  // with it, what came after one of the checkpoints (about 400 to 500).
  EXPECT_LT(std::filesystem::file_size(path + "-wal"), 10 * hundred);
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    EXPECT_EQ(s.accounting().GetAccount("P")->AvailableAmount, kFirst + kPerRound * kRounds);
    return base::ok();
  }));
  EXPECT_EQ(store->RecentBids(100000)->size(), size_t(kFirst + kPerRound * kRounds));
}

int64_t pageSize(const std::string& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db);
  auto st = (*db)->prepare("PRAGMA page_size");
  EXPECT_TRUE(st && *(*st)->step());
  return (*st)->int64(0);
}

// New files get small pages; a file made with larger ones keeps them and
// still serves (the page size of a file in WAL mode cannot change).
TEST(SqliteMarketStore, NewFilesHaveSmallPagesOlderOnesKeepTheirs) {
  fenwox::testing::TempDir dir;
  std::string fresh = dir / "new.db", old = dir / "old.db";
  ASSERT_TRUE(SqliteMarketStore::open(fresh));
  EXPECT_EQ(pageSize(fresh), 2048);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(old.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; CREATE TABLE t(x);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  for (int round = 0; round < 2; ++round) {
    auto store = SqliteMarketStore::open(old);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->inTransaction([&](StoreSession& s) -> base::Result<void> {
      auto a = s.accounting().GetAccount("P");
      if (!a) return base::fail(a.error());
      EXPECT_EQ(a->AvailableAmount, round);
      a->AvailableAmount += 1;
      return s.accounting().SaveAccount(*a);
    }));
  }
  EXPECT_EQ(pageSize(old), 4096);
}

}  // namespace
}  // namespace fenwox::market
