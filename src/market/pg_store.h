// PgMarketStore: the market's books in a PostgreSQL database, shared by any
// number of market processes (on one machine or several) that give the same
// results as one: the same tables as the SQLite store (bids, transactions
// and their messages, receipts, accounts, movements, deposits, relations),
// plus the nonces every process must know (pg_nonces.h). The database
// carries its schema's version (table schema_version, the same numbers as
// the SQLite store's user_version); opening one of an older version
// upgrades it, once, however many processes start at the same time (an
// advisory lock holds the others back meanwhile).
//
// Every transaction runs READ COMMITTED on a connection of a pool (its size
// an option: it bounds this process's transactions at once, callers beyond
// it wait for a connection), and locks what it must not share, so that the
// books stay right across processes and bids in different books proceed in
// parallel:
//  - a booking first takes its book's lock (a transaction-scoped advisory
//    lock on article and currency, `LockBook`): two crossing bids placed at
//    once in two processes queue on it, and the second one's match, a
//    statement that begins after the first committed, sees the first (no
//    crossing pair is left unmatched);
//  - a bid or transaction read in a transaction (GetBid, GetTransaction) is
//    locked until it ends, and so is the counter bid a booking takes, which
//    is taken only if still PLACED once locked: a sweep expiring a bid that
//    a booking matches, two messages to one transaction, or two sweeps, each
//    see the other's change (nothing is matched twice or retired twice);
//  - an account read is locked (SELECT ... FOR UPDATE) until the
//    transaction ends, since the ledger writes back what it read; a row
//    that is not there yet cannot be locked, so the first save of an
//    account or deposit found absent inserts it only if still absent, and
//    otherwise runs the transaction again;
//  - nonces are used up by a DELETE ... RETURNING of their own
//    (pg_nonces.h).
// Locks are taken book first, then accounts in the order the ledger reads
// them; where two transactions take two accounts in opposite orders (rare:
// two participants matched with each other at once in two books with their
// roles swapped, or a trade retired meanwhile), the server finds the
// deadlock. A transaction that lost such a race (SQLSTATE
// 40001 or 40P01, or a first save that found the row there) is run again
// from the start, up to kMaxRuns times, after a random wait whose bound
// doubles with each run lost; the store's functions are written to be run
// again (see store.h). Commits are synchronous: an accepted bid or message
// is on the server's disk before its answer.
//
// A submitted transaction runs in the caller's thread before
// submitTransaction returns (a pool connection per request thread), and its
// completion runs there right after the commit. Lookups outside a
// transaction read the database each time (nothing cached in the process:
// another process may have changed the record), so an entity tag never goes
// back to one older than a client saw.
//
// Changes: each transaction that changed a bid or a transaction notifies
// them, and `setChangeListener` starts the feed that delivers every
// process's changes (pg_change_feed.h): from the feed's task, shortly after
// the commit, this process's own changes by the same path (not from the
// committing thread, which another process's commit does not have).
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "market/pg_change_feed.h"
#include "market/pg_nonces.h"
#include "market/pg_pool.h"
#include "market/store.h"

namespace fenwox::market {

struct PgStoreOptions {
  size_t connections = 8;  // the pool's size
};

// Movement keys taken from the database's sequence a block at a time, so
// that most bookings need no round trip for theirs. The sequence advances
// by one per key as before (processes of any version share it); a key
// handed out is never handed out again, in any process, whether or not the
// transaction that took it commits. Thread-safe.
class PgMovementKeys {
 public:
  static constexpr int64_t kBlock = 64;
  // A spare key, if one is left of the last block.
  std::optional<int64_t> take();
  // Keeps the keys of a block fetched (one caller's is already taken).
  void keep(std::vector<int64_t> keys);

 private:
  std::mutex mutex_;
  std::vector<int64_t> spare_;  // GUARDED_BY(mutex_)
};

class PgMarketStore : public MarketStore {
 public:
  static constexpr int kMaxRuns = 100;

  // Connects to `uri` ("postgresql://..." or "postgres://..."), creates or
  // upgrades the schema.
  static base::Result<std::unique_ptr<PgMarketStore>> open(const std::string& uri, PgStoreOptions options = {});
  ~PgMarketStore() override;

  base::Result<void> inTransaction(const TransactionFn& fn) override;
  void submitTransaction(TransactionFn fn, TransactionDone done) override;
  base::Result<std::optional<StoredJSON>> BidJSON(std::string_view id) override;
  base::Result<std::optional<StoredJSON>> TransactionJSON(std::string_view id) override;
  base::Result<std::optional<std::string>> BidETag(std::string_view id) override;
  base::Result<std::optional<std::string>> TransactionETag(std::string_view id) override;
  base::Result<std::vector<Tmessage>> Messages(std::string_view txId) override;
  base::Result<std::vector<std::pair<std::string, Bid>>> RecentBids(size_t limit) override;
  base::Result<std::vector<std::pair<std::string, Transaction>>> RecentTransactions(size_t limit) override;
  base::Result<std::vector<std::pair<std::string, common::fenwox::Deposit>>> Deposits(std::string_view account,
                                                                                      size_t limit) override;
  // The server keeps its own log: nothing to do.
  base::Result<void> Checkpoint() override { return base::ok(); }
  void setChangeListener(ChangeListener listener) override;
  NonceBook* sharedNonces() override { return &nonces_; }

  // How many times a transaction was run again after losing a race.
  uint64_t reruns() const { return reruns_.load(std::memory_order_relaxed); }

 private:
  explicit PgMarketStore(std::unique_ptr<PgPool> pool) : pool_(std::move(pool)), nonces_(*pool_) {}
  // One run of `fn` in a transaction of its own on `c`; rolled back on
  // every way out but a commit (an exception from fn passes through).
  base::Result<void> runOnce(PgConnection& c, const TransactionFn& fn);

  std::unique_ptr<PgPool> pool_;
  PgNonceBook nonces_;
  std::mutex feedMutex_;
  std::unique_ptr<PgChangeFeed> feed_;  // GUARDED_BY(feedMutex_)
  std::atomic<uint64_t> reruns_{0};
  PgMovementKeys movementKeys_;
};

}  // namespace fenwox::market
