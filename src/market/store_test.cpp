// The market's books on either store: the same cases against SQLite and
// PostgreSQL (test_books.h).
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fenwox/account_documents.h"
#include "market/pg.h"
#include "market/sqlite.h"
#include "market/test_bids.h"
#include "market/test_books.h"

namespace fenwox::market {
namespace {

namespace cf = common::fenwox;
using common::money::Currency;
using common::money::Money;
using testing::Backend;
using testing::TestBooks;

using testing::at;
using testing::makeBid;

class MarketStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { SKIP_UNLESS_BOOKS(books); }
  TestBooks books{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Stores, MarketStoreTest, testing::kBothBackends, testing::backendName);

TEST_P(MarketStoreTest, BidRoundTripAndEntityTagFollowsTheRecord) {
  auto store = books.open();
  Bid bid = makeBid(cf::BidType::BUY, "a b", Money{150, Currency::BTC}, "P1", 0);
  std::string id;
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    auto r = s.InsertBid(bid);
    if (!r) return base::fail(r.error());
    id = *r;
    return base::ok();
  }));
  auto json = store->BidJSON(id);
  ASSERT_TRUE(json && *json);
  Bid back;
  ASSERT_TRUE(back.UnmarshalJSON((*json)->json));
  EXPECT_EQ(back, bid);
  std::string tag1 = **store->BidETag(id);
  EXPECT_EQ(tag1, (*json)->etag);
  EXPECT_EQ(tag1.front(), '"');
  EXPECT_EQ(tag1.back(), '"');

  // Rewriting the same record keeps the tag; a change gives a new one.
  auto update = [&](const Bid& b) {
    return store->inTransaction([&](StoreSession& s) { return s.UpdateBid(id, b); });
  };
  ASSERT_TRUE(update(bid));
  EXPECT_EQ(**store->BidETag(id), tag1);
  bid.State = cf::BidState::MATCHED;
  bid.Transaction = "7";
  ASSERT_TRUE(update(bid));
  EXPECT_NE(**store->BidETag(id), tag1);

  EXPECT_FALSE(*store->BidETag("999"));
  for (const char* bad : {"", "0", "01", "-1", "1x", "abc", "99999999999999999999"}) {
    auto r = store->BidJSON(bad);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << bad;
  }
}

// The record rules that bids and transactions share, by kind: a record
// reads back as written, its served JSON and entity tag follow it, an
// update rewrites the columns the sweep selects by, and an id that names
// no record is none (a lookup) or "No such <kind>: <id>" (an update).
struct BidRecords {
  static constexpr const char* noun = "bid";
  static Bid make() { return makeBid(cf::BidType::SELL, "a", Money{5, Currency::BTC}, "P1", 0); }  // expires at(600)
  // Past the sweep's selection: no longer PLACED.
  static void retire(Bid& b) { b.State = cf::BidState::MATCHED; }
  static auto insert(StoreSession& s, const Bid& b) { return s.InsertBid(b); }
  static auto get(StoreSession& s, std::string_view id) { return s.GetBid(id); }
  static auto update(StoreSession& s, std::string_view id, const Bid& b) { return s.UpdateBid(id, b); }
  static auto due(StoreSession& s) { return s.ExpiredBids(at(1000), 10); }
  static auto json(MarketStore& m, std::string_view id) { return m.BidJSON(id); }
  static auto etag(MarketStore& m, std::string_view id) { return m.BidETag(id); }
  static auto recent(MarketStore& m) { return m.RecentBids(10); }
};

struct TransactionRecords {
  static constexpr const char* noun = "transaction";
  static Transaction make() {
    Transaction tx;
    tx.Buyer = "B";
    tx.Timeout = at(60);
    return tx;
  }
  // Past the sweep's selection: its deadline moved on.
  static void retire(Transaction& tx) { tx.Timeout = at(2000); }
  static auto insert(StoreSession& s, const Transaction& tx) { return s.InsertTransaction(tx); }
  static auto get(StoreSession& s, std::string_view id) { return s.GetTransaction(id); }
  static auto update(StoreSession& s, std::string_view id, const Transaction& tx) {
    return s.UpdateTransaction(id, tx);
  }
  static auto due(StoreSession& s) { return s.DueTransactions(at(1000), 10); }
  static auto json(MarketStore& m, std::string_view id) { return m.TransactionJSON(id); }
  static auto etag(MarketStore& m, std::string_view id) { return m.TransactionETag(id); }
  static auto recent(MarketStore& m) { return m.RecentTransactions(10); }
};

template <typename K>
void checkRecordRules(MarketStore* store) {
  auto rec = K::make();
  std::string id;
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    auto r = K::insert(s, rec);
    if (!r) return base::fail(r.error());
    id = *r;
    auto back = K::get(s, id);
    EXPECT_TRUE(back && *back && **back == rec);
    auto due = K::due(s);
    EXPECT_TRUE(due && *due == std::vector<std::string>{id});
    return base::ok();
  }));
  auto served = K::json(*store, id);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ((*served)->json, rec.MarshalJSON());
  EXPECT_EQ(**K::etag(*store, id), (*served)->etag);

  K::retire(rec);
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    if (auto u = K::update(s, id, rec); !u) return u;
    auto back = K::get(s, id);
    EXPECT_TRUE(back && *back && **back == rec);
    auto due = K::due(s);
    EXPECT_TRUE(due && due->empty());
    return base::ok();
  }));
  served = K::json(*store, id);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ((*served)->json, rec.MarshalJSON());
  EXPECT_EQ(**K::etag(*store, id), (*served)->etag);
  auto recent = K::recent(*store);
  ASSERT_TRUE(recent && recent->size() == 1u);
  EXPECT_EQ(recent->front().first, id);
  EXPECT_EQ(recent->front().second, rec);

  for (std::string unknown : {"999", "0", "x1", ""}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(*K::json(*store, unknown));
    EXPECT_FALSE(*K::etag(*store, unknown));
    auto r = store->inTransaction([&](StoreSession& s) -> base::Result<void> {
      auto back = K::get(s, unknown);
      EXPECT_TRUE(back && !*back);
      return K::update(s, unknown, rec);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("No such {}: {}", K::noun, unknown));
  }
}

TEST_P(MarketStoreTest, UpdatesAndLookupsOfBothKindsFollowTheRecord) {
  auto store = books.open();
  {
    SCOPED_TRACE("bids");
    checkRecordRules<BidRecords>(store.get());
  }
  SCOPED_TRACE("transactions");
  checkRecordRules<TransactionRecords>(store.get());
}

TEST_P(MarketStoreTest, FailedTransactionLeavesNothing) {
  auto store = books.open();
  auto r = store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    (void)s.InsertBid(makeBid(cf::BidType::SELL, "x", Money{1, Currency::BTC}, "P", 0));
    cf::ParticipantAccount a;
    a.Participant = "P";
    a.AvailableAmount = 5;
    (void)s.accounting().SaveAccount(a);
    return base::fail(base::errorf("refused"));
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(*store->BidJSON("1"));
  EXPECT_FALSE(*store->BidETag("1"));

  // A change that is rolled back leaves the served tag as it was.
  Bid bid = makeBid(cf::BidType::SELL, "x", Money{1, Currency::BTC}, "P", 0);
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    auto id = s.InsertBid(bid);
    if (!id) return base::fail(id.error());
    return base::ok();
  }));
  std::string id = store->RecentBids(1)->front().first;
  std::string tag = **store->BidETag(id);
  bid.State = cf::BidState::EXPIRED;
  ASSERT_FALSE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    if (auto u = s.UpdateBid(id, bid); !u) return u;
    return base::fail(base::errorf("refused"));
  }));
  EXPECT_EQ(**store->BidETag(id), tag);
  EXPECT_EQ((*store->BidJSON(id))->etag, tag);
  // A request alone that throws after writing leaves nothing either, and
  // its exception reaches the caller.
  EXPECT_THROW((void)store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    (void)s.InsertBid(makeBid(cf::BidType::SELL, "x", Money{1, Currency::BTC}, "P", 0));
    cf::ParticipantAccount a;
    a.Participant = "P";
    a.AvailableAmount = 7;
    (void)s.accounting().SaveAccount(a);
    throw std::runtime_error("thrown");
  }),
               std::runtime_error);
  EXPECT_EQ(store->RecentBids(10)->size(), 1u);
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    auto a = s.accounting().GetAccount("P");
    EXPECT_TRUE(a && a->AvailableAmount == 0 && !a->LastMovementKey);
    return base::ok();
  }));
}

// Concurrent requests share commits; each one is still applied whole or not
// at all: refused and throwing requests leave nothing, the others all stay.
TEST_P(MarketStoreTest, ConcurrentRequestsAreEachAtomic) {
  auto store = books.open();
  constexpr int kThreads = 16, kRounds = 40;
  std::atomic<int> ok{0}, refused{0}, thrown{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int kind = (t + i) % 3;  // 0: succeeds, 1: refused after writing, 2: throws after writing
        try {
          auto r = store->inTransaction([&](StoreSession& s) -> base::Result<void> {
            auto id = s.InsertBid(makeBid(cf::BidType::SELL, "a", Money{1, Currency::BTC}, "P" + std::to_string(t), i));
            if (!id) return base::fail(id.error());
            cf::ParticipantAccount a = *s.accounting().GetAccount("P" + std::to_string(t));
            a.AvailableAmount += 1;
            if (auto sv = s.accounting().SaveAccount(a); !sv) return sv;
            if (kind == 1) return base::fail(base::errorf("refused"));
            if (kind == 2) throw std::runtime_error("thrown");
            return base::ok();
          });
          (r ? ok : refused)++;
        } catch (const std::runtime_error&) {
          ++thrown;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok + refused + thrown, kThreads * kRounds);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(thrown.load(), 0);
  EXPECT_EQ(store->RecentBids(10000)->size(), size_t(ok.load()));
  int64_t total = 0;
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    for (int t = 0; t < kThreads; ++t) total += s.accounting().GetAccount("P" + std::to_string(t))->AvailableAmount;
    return base::ok();
  }));
  EXPECT_EQ(total, ok.load());
}

// A submitted request's completion runs exactly once, after its changes are
// committed (another connection and the store's own lookups read them there),
// with fn's refusal or, for a throwing fn, an internal error (nothing of
// either kept); mixed with waiting requests from many threads at once; and
// destroying the store completes every request still queued.
TEST_P(MarketStoreTest, SubmittedRequestsAreCompletedOnceAfterTheirCommit) {
  auto store = books.open();
  auto other = books.open();
  const base::Error refusal = base::Error::sentinel("refused");
  enum Kind { kCommits, kRefused, kThrows };
  // One request: what its completion saw. Owned by fn and done (the
  // submitting call returns before they run).
  struct Request {
    Kind kind;
    int round;
    bool ownLookup = true;  // also look it up through `store` (not while it is being destroyed)
    std::string id;  // set by fn
    std::atomic<int> completions{0};
    std::atomic<bool> right{false};  // the outcome fit the kind and, if committed, both lookups found the bid
  };
  auto submit = [&](const std::shared_ptr<Request>& req) {
    store->submitTransaction(
        [req, &refusal](StoreSession& s) -> base::Result<void> {
          auto id = s.InsertBid(makeBid(cf::BidType::SELL, "a", Money{1, Currency::BTC}, "P", req->round));
          if (!id) return base::fail(id.error());
          req->id = *id;
          if (req->kind == kRefused) return base::fail(refusal);
          if (req->kind == kThrows) throw std::runtime_error("thrown");
          return base::ok();
        },
        [req, self = store.get(), &other, &refusal](base::Result<void> r) {
          bool right = false;
          switch (req->kind) {
            case kCommits:
              right = r && other->BidJSON(req->id).value_or(std::nullopt).has_value() &&
                      (!req->ownLookup || self->BidJSON(req->id).value_or(std::nullopt).has_value());
              break;
            case kRefused:
              right = !r && r.error().is(refusal);
              break;
            case kThrows:
              right = !r && r.error().message() == "internal error: thrown";
              break;
          }
          req->right = right;
          ++req->completions;
        });
  };

  // Alone: completed in this thread, before the call returns.
  for (Kind kind : {kCommits, kRefused, kThrows}) {
    auto req = std::make_shared<Request>(kind, 0);
    submit(req);
    EXPECT_EQ(req->completions.load(), 1) << kind;
    EXPECT_TRUE(req->right) << kind;
  }
  EXPECT_EQ(store->RecentBids(10)->size(), 1u);

  constexpr int kThreads = 16, kRounds = 30;
  std::vector<std::shared_ptr<Request>> submitted;
  std::mutex submittedMutex;
  std::atomic<int> waitedAccepted{0}, waitedWrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto kind = Kind((t + i) % 3);
        if (i % 2 == 0) {
          auto req = std::make_shared<Request>(kind, i);
          {
            std::lock_guard lock(submittedMutex);
            submitted.push_back(req);
          }
          submit(req);
          continue;
        }
        try {
          auto r = store->inTransaction([&](StoreSession& s) -> base::Result<void> {
            (void)s.InsertBid(makeBid(cf::BidType::SELL, "a", Money{1, Currency::BTC}, "P", i));
            if (kind == kRefused) return base::fail(refusal);
            if (kind == kThrows) throw std::runtime_error("thrown");
            return base::ok();
          });
          if (r) ++waitedAccepted;
          if (kind != (r ? kCommits : kRefused)) ++waitedWrong;
        } catch (const std::runtime_error&) {
          if (kind != kThrows) ++waitedWrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Requests still queued when the store ends are committed by its end: here
  // they queue behind one held inside its fn, which then hands them over to
  // the committer.
  std::latch inFn(1), release(1);
  std::atomic<int> heldCompletions{0};
  std::thread holder([&] {
    store->submitTransaction(
        [&](StoreSession&) {
          inFn.count_down();
          release.wait();
          return base::ok();
        },
        [&](base::Result<void> r) { heldCompletions += r ? 1 : 100; });
  });
  inFn.wait();
  for (int i = 0; i < 20; ++i) {
    submitted.push_back(std::make_shared<Request>(Kind(i % 3), i, false));
    submit(submitted.back());
  }
  release.count_down();
  holder.join();
  store.reset();
  EXPECT_EQ(heldCompletions.load(), 1);
  int submittedAccepted = 0;
  for (const auto& req : submitted) {
    EXPECT_EQ(req->completions.load(), 1) << req->kind;
    EXPECT_TRUE(req->right) << req->kind;
    if (req->kind == kCommits) ++submittedAccepted;
  }
  EXPECT_EQ(waitedWrong.load(), 0);
  EXPECT_EQ(submittedAccepted + waitedAccepted.load(), kThreads * kRounds / 3 + 7);
  EXPECT_EQ(other->RecentBids(10000)->size(), size_t(1 + submittedAccepted + waitedAccepted.load()));
}

TEST_P(MarketStoreTest, OldestMatchTakesTheOldestAcceptableCounterBid) {
  auto store = books.open();
  Money btc5{5, Currency::BTC}, btc7{7, Currency::BTC}, btc9{9, Currency::BTC};
  std::vector<Bid> resting = {
      makeBid(cf::BidType::SELL, "art", btc9, "S1", 1),                  // 1: too dear for a buy of 7
      makeBid(cf::BidType::SELL, "art", btc5, "B", 2),                   // 2: the buyer's own
      makeBid(cf::BidType::SELL, "other", btc5, "S2", 3),                // 3: another article
      makeBid(cf::BidType::SELL, "art", Money{5, Currency::EUR}, "S3", 4),  // 4: another currency
      makeBid(cf::BidType::SELL, "art", btc7, "S4", 5),                  // 5: fits
      makeBid(cf::BidType::SELL, "art", btc5, "S5", 6),                  // 6: fits, younger
      makeBid(cf::BidType::BUY, "art", btc9, "S6", 7),                   // 7: same side
  };
  Bid expired = makeBid(cf::BidType::SELL, "art", btc5, "S7", 0);
  expired.Expires = at(1);  // 8: expired before now
  resting.push_back(expired);
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    for (const auto& b : resting) {
      if (auto r = s.InsertBid(b); !r) return base::fail(r.error());
    }
    return base::ok();
  }));
  auto find = [&](const Bid& incoming) {
    std::string found;
    EXPECT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
      auto m = s.OldestMatch(incoming, at(10));
      if (!m) return base::fail(m.error());
      if (*m) found = (*m)->first;
      return base::ok();
    }));
    return found;
  };
  EXPECT_EQ(find(makeBid(cf::BidType::BUY, "art", btc7, "B", 10)), "5");
  EXPECT_EQ(find(makeBid(cf::BidType::BUY, "art", Money{4, Currency::BTC}, "B", 10)), "");
  EXPECT_EQ(find(makeBid(cf::BidType::BUY, "art", btc9, "S1", 10)), "2");
  EXPECT_EQ(find(makeBid(cf::BidType::SELL, "art", btc9, "X", 10)), "7");
  EXPECT_EQ(find(makeBid(cf::BidType::SELL, "art", btc9, "S6", 10)), "");
  EXPECT_EQ(find(makeBid(cf::BidType::SELL, "art", Money{10, Currency::BTC}, "X", 10)), "");
}

TEST_P(MarketStoreTest, AccountingRecordsRoundTrip) {
  auto store = books.open();
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    AccountingDao& dao = s.accounting();
    auto empty = dao.GetAccount("P");
    EXPECT_TRUE(empty);
    EXPECT_EQ(empty->Participant, "P");
    EXPECT_EQ(empty->AvailableAmount, 0);
    cf::ParticipantAccount a = *empty;
    a.Currency = Currency::EUR;
    a.AvailableAmount = 12;
    a.BlockedAmount = 3;
    a.LastMovementKey = "M1";
    a.DepositInfo = "depositaddress=x";
    a.LastDepositInfo = at(5);
    EXPECT_TRUE(dao.SaveAccount(a));
    EXPECT_EQ(*dao.GetAccount("P"), a);

    auto k1 = dao.NewAccountMovementKey("P"), k2 = dao.NewAccountMovementKey("Q");
    EXPECT_TRUE(k1 && k2);
    EXPECT_NE(*k1, *k2);
    cf::AccountMovement m;
    m.Key = *k1;
    m.Timestamp = at(1);
    m.Type = cf::AccountMovementType::DEPOSIT;
    m.AvailableDelta = Money{5, Currency::EUR};
    m.AvailableAccount = "P";
    m.BlockedDelta = Money{0, Currency::EUR};
    m.BlockedAccount = "P";
    m.BlockedPredecessorKey = "M0";
    m.World = Money{-5, Currency::EUR};
    m.DepositKey = "d1";
    EXPECT_TRUE(dao.SaveMovement(m));
    EXPECT_EQ(*dao.GetMovement(*k1), m);
    EXPECT_TRUE(dao.GetMovement("nope").error().is(cf::ErrNoSuchObject));

    EXPECT_TRUE(dao.GetDeposit("d1").error().is(cf::ErrNoSuchObject));
    cf::Deposit d;
    d.Amount = Money{5, Currency::EUR};
    d.Account = "P";
    d.Reference = "ref";
    d.Document = "doc";
    d.Signature = "sig";
    d.Created = at(2);
    EXPECT_TRUE(dao.SaveDeposit("d1", d));
    EXPECT_EQ(*dao.GetDeposit("d1"), d);

    EXPECT_TRUE(dao.GetRelation("P", "Q", cf::RelationType::TRUSTS).error().is(cf::ErrNoSuchObject));
    cf::Relation rel{"P", "Q", cf::RelationType::WORKSFOR, true, "doc", "sig", at(3)};
    EXPECT_TRUE(dao.SaveRelation(rel));
    EXPECT_EQ(*dao.GetRelation("P", "Q", cf::RelationType::WORKSFOR), rel);
    return base::ok();
  }));
}

TEST_P(MarketStoreTest, BooksAreSharedWithAnotherStoreAndSurviveReopening) {
  auto a = books.open();
  auto b = books.open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->inTransaction([&](StoreSession& s) {
    cf::ParticipantAccount acc;
    acc.Participant = "P";
    acc.AvailableAmount = 42;
    return s.accounting().SaveAccount(acc);
  }));
  // The other connection sees the write at once.
  ASSERT_TRUE(a->inTransaction([&](StoreSession& s) -> base::Result<void> {
    EXPECT_EQ(s.accounting().GetAccount("P")->AvailableAmount, 42);
    return base::ok();
  }));
  a.reset();
  b.reset();
  auto c = books.open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->inTransaction([&](StoreSession& s) -> base::Result<void> {
    EXPECT_EQ(s.accounting().GetAccount("P")->AvailableAmount, 42);
    return base::ok();
  }));
}

// The schema version the books carry (SQLite: the file's user_version).
int64_t schemaVersion(const TestBooks& books) {
  if (books.backend() == Backend::SQLite) {
    auto db = Database::open(books.location());
    EXPECT_TRUE(db);
    auto st = (*db)->prepare("PRAGMA user_version");
    EXPECT_TRUE(st && *(*st)->step());
    return (*st)->int64(0);
  }
  auto c = PgConnection::connect(books.location());
  EXPECT_TRUE(c);
  auto r = (*c)->run("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  EXPECT_TRUE(r) << r.error().message();
  return r->int64(0, 0);
}

// Leaves the books as a market from before receipts were recorded left
// them: no receipts table, version 0.
void downgradeToVersion0(const TestBooks& books) {
  if (books.backend() == Backend::SQLite) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(books.location().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE receipts; PRAGMA user_version = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    return;
  }
  auto c = PgConnection::connect(books.location());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->run("DROP TABLE receipts; DELETE FROM schema_version;"));
}

// A receipt is held by the first transaction that claims it, in books
// made now and in ones from before receipts were recorded (no receipts
// table, version 0): opening those takes the receipts their transactions
// accepted into the table, the older transaction keeping a receipt that two
// of them hold, so a later transaction cannot claim one of them either.
TEST_P(MarketStoreTest, AReceiptIsHeldByOneTransactionAlsoInUpgradedBooks) {
  cf::Thash used, fresh;
  used.bytes.fill(0x11);
  fresh.bytes.fill(0x22);
  auto claim = [](MarketStore& store, const cf::Thash& h, const std::string& txId) {
    std::optional<bool> out;
    EXPECT_TRUE(store.inTransaction([&](StoreSession& s) -> base::Result<void> {
      auto r = s.ClaimReceipt(h, txId);
      if (!r) return base::fail(r.error());
      out = *r;
      return base::ok();
    }));
    return out;
  };
  std::vector<std::string> ids;  // with the receipt, the same one again (as an old market took it), none
  {
    auto store = books.open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
      for (int i = 0; i < 3; ++i) {
        Transaction tx;
        tx.Timeout = at(60);
        if (i < 2) tx.EncryptedResultReceipt = cf::Treceipt{used, {}};
        auto id = s.InsertTransaction(tx);
        if (!id) return base::fail(id.error());
        ids.push_back(*id);
      }
      return base::ok();
    }));
    struct Case {
      const char* name;
      const cf::Thash& hash;
      std::string txId;
      bool held;
    } cases[] = {
        {"first claim", used, ids[0], true},
        {"the holder again", used, ids[0], true},
        {"another transaction", used, ids[1], false},
        {"a third one", used, ids[2], false},
    };
    for (const auto& c : cases) EXPECT_EQ(claim(*store, c.hash, c.txId), c.held) << c.name;
    EXPECT_EQ(schemaVersion(books), 1);
  }

  // The same books as an older market left them.
  downgradeToVersion0(books);
  for (int round = 0; round < 2; ++round) {  // upgraded, then opened as it is
    SCOPED_TRACE(round);
    auto store = books.open();
    ASSERT_TRUE(store);
    EXPECT_EQ(claim(*store, used, ids[2]), false);
    EXPECT_EQ(claim(*store, used, ids[1]), false) << "the older transaction keeps it";
    EXPECT_EQ(claim(*store, used, ids[0]), true);
    EXPECT_EQ(claim(*store, fresh, ids[2]), true);
    EXPECT_EQ(schemaVersion(books), 1);
  }
}

// The change listener hears every bid and transaction a commit changed,
// after the commit (the listener can read the record there), and nothing of
// a transaction that failed.
TEST_P(MarketStoreTest, CommittedChangesAreHeardAfterTheirCommit) {
  auto store = books.open();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, bool>> heard;  // GUARDED_BY(mutex): ("b:<id>" or "t:<id>", readable there)
  store->setChangeListener([&, s = store.get()](MarketStore::EntityKind kind, const std::string& id) {
    bool readable = kind == MarketStore::EntityKind::Bid ? s->BidJSON(id).value_or(std::nullopt).has_value()
                                            : s->TransactionJSON(id).value_or(std::nullopt).has_value();
    std::lock_guard lock(mutex);
    heard.emplace_back((kind == MarketStore::EntityKind::Bid ? "b:" : "t:") + id, readable);
    changed.notify_all();
  });
  auto waitFor = [&](const std::string& item) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(heard.begin(), heard.end(), [&](const auto& h) { return h.first == item; });
    });
  };
  std::string bidId, txId, refusedId;
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    auto b = s.InsertBid(makeBid(cf::BidType::SELL, "a", Money{1, Currency::BTC}, "P", 0));
    if (!b) return base::fail(b.error());
    bidId = *b;
    Transaction tx;
    tx.Timeout = at(60);
    auto t = s.InsertTransaction(tx);
    if (!t) return base::fail(t.error());
    txId = *t;
    return base::ok();
  }));
  EXPECT_TRUE(waitFor("b:" + bidId));
  EXPECT_TRUE(waitFor("t:" + txId));
  ASSERT_FALSE(store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    auto b = s.InsertBid(makeBid(cf::BidType::SELL, "a", Money{1, Currency::BTC}, "P", 1));
    if (b) refusedId = *b;
    return base::fail(base::errorf("refused"));
  }));
  // A later change, heard after anything the refused one could have sent.
  Bid rewritten = makeBid(cf::BidType::SELL, "a", Money{1, Currency::BTC}, "P", 0);
  rewritten.State = cf::BidState::EXPIRED;
  ASSERT_TRUE(store->inTransaction([&](StoreSession& s) { return s.UpdateBid(bidId, rewritten); }));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() >= 3; }));
    for (const auto& [item, readable] : heard) {
      EXPECT_TRUE(readable) << item;
      EXPECT_NE(item, "b:" + refusedId);
    }
    EXPECT_EQ(heard.back().first, "b:" + bidId);
  }
  store->setChangeListener(nullptr);
}

}  // namespace
}  // namespace fenwox::market
