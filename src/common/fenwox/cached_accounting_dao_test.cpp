/*
 * Puts the cache in front of an in-memory storage that counts account reads and records account
 * writes, which separates what the cache answers itself from what reaches the storage. Most
 * account changes come from placing deposits and booking bids through the ledger, and the results
 * are then compared on both sides of the cache. The tests also look into the backing storage
 * directly, and `GetAccount` calls made that way are counted too, so the read count is checked
 * before them.
 */
#include "common/fenwox/cached_accounting_dao.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fenwox/ledger.h"
#include "common/fenwox/memory_accounting_dao.h"

namespace fenwox::common::fenwox {
namespace {

using money::Currency;
using money::Money;

// Counts the account reads and writes that reach the backing storage, and
// can refuse writes.
class CountingDao : public MemoryAccountingDao {
 public:
  base::Result<ParticipantAccount> GetAccount(std::string_view p) override {
    ++reads;
    return MemoryAccountingDao::GetAccount(p);
  }
  base::Result<void> SaveAccount(const ParticipantAccount& a) override {
    // A refused write returns before it is recorded, so `written` lists only accounts passed on to
    // the storage.
    if (refuseWrites) return base::fail(base::errorf("disk full"));
    written.push_back(a.Participant);
    return MemoryAccountingDao::SaveAccount(a);
  }
  int reads = 0;
  bool refuseWrites = false;
  std::vector<std::string> written;
};

Deposit deposit(const std::string& account, int64_t satoshi) {
  Deposit d;
  d.Account = account;
  d.Amount = Money{satoshi, Currency::BTC};
  return d;
}

Bid buy(const std::string& who, int64_t price) {
  Bid b;
  b.Type = BidType::BUY;
  b.State = BidState::PLACED;
  b.Participant = who;
  b.Price = Money{price, Currency::BTC};
  return b;
}

TEST(CachedAccountingDaoTest, AccountsReachTheStorageAtFlush) {
  CountingDao backing;
  // Saves 1B straight to the storage, so the cache later meets one existing account and one, 1A,
  // that was never saved. The two resets below keep this setup out of the counts.
  ASSERT_TRUE(Place(deposit("1B", 50), "old", backing));
  backing.written.clear();
  backing.reads = 0;

  auto cache = NewCachedAccountingDao(backing);
  // 1A receives 100 and then has 60 and 40 blocked, which ends at 0 available and 100 blocked. The
  // 50 of 1B are blocked in full.
  ASSERT_TRUE(Place(deposit("1A", 100), "d1", *cache));
  ASSERT_TRUE(Book(buy("1A", 60), *cache, "b1"));
  ASSERT_TRUE(Book(buy("1B", 50), *cache, "b2"));
  ASSERT_TRUE(Book(buy("1A", 40), *cache, "b3"));
  EXPECT_EQ(backing.reads, 2) << "each account read once";
  EXPECT_TRUE(backing.written.empty());
  // One movement from the setup and four made through the cache.
  EXPECT_EQ(backing.Movements().size(), 5u) << "movements pass straight through";
  EXPECT_EQ(backing.GetAccount("1A")->AvailableAmount, 0) << "not written yet";

  auto cached = cache->GetAccount("1A");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->AvailableAmount, 0);
  EXPECT_EQ(cached->BlockedAmount, 100);
  // The last booking was for 1A, so the newest movement in the storage is the one its account must
  // name.
  EXPECT_EQ(cached->LastMovementKey, backing.Movements().back().Key) << "the saved state, as read back";

  ASSERT_TRUE(cache->Flush());
  // 1A was changed three times, the first time before 1B.
  EXPECT_EQ(backing.written, (std::vector<std::string>{"1A", "1B"})) << "once each, in the order first changed";
  EXPECT_EQ(backing.Accounts().at("1A"), *cached);
  EXPECT_EQ(backing.Accounts().at("1B").BlockedAmount, 50);
  ASSERT_TRUE(cache->Flush());
  EXPECT_EQ(backing.written.size(), 2u) << "nothing left to write";
}

TEST(CachedAccountingDaoTest, FailedFlushKeepsWhatIsUnwritten) {
  CountingDao backing;
  auto cache = NewCachedAccountingDao(backing);
  ASSERT_TRUE(Place(deposit("1A", 100), "d1", *cache));
  backing.refuseWrites = true;
  // The refused account stays listed, which is why the second flush below can write it.
  auto r = cache->Flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  backing.refuseWrites = false;
  ASSERT_TRUE(cache->Flush());
  EXPECT_EQ(backing.written, (std::vector<std::string>{"1A"}));
  EXPECT_EQ(backing.Accounts().at("1A").AvailableAmount, 100);
}

TEST(CachedAccountingDaoTest, LookupsPassThrough) {
  MemoryAccountingDao backing;
  auto cache = NewCachedAccountingDao(backing);
  EXPECT_TRUE(cache->GetDeposit("none").error().is(ErrNoSuchObject));
  EXPECT_TRUE(cache->GetMovement("none").error().is(ErrNoSuchObject));
  EXPECT_TRUE(cache->GetRelation("1A", "1B", RelationType::TRUSTS).error().is(ErrNoSuchObject));
  Relation rel;
  rel.Source = "1A";
  rel.Target = "1B";
  rel.Type = RelationType::WORKSFOR;
  rel.Enabled = true;
  ASSERT_TRUE(cache->SaveRelation(rel));
  // Read from the backing storage with no flush in between, so the relation must have arrived at
  // once.
  auto back = backing.GetRelation("1A", "1B", RelationType::WORKSFOR);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rel);
  // The type is part of what identifies a relation: saving WORKSFOR does not make TRUSTS exist for
  // the same pair.
  EXPECT_TRUE(backing.GetRelation("1A", "1B", RelationType::TRUSTS).error().is(ErrNoSuchObject));
  auto fresh = cache->GetAccount("1New");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Participant, "1New");
  EXPECT_FALSE(fresh->LastMovementKey);
}

}  // namespace
}  // namespace fenwox::common::fenwox
