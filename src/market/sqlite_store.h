// SqliteMarketStore: the market's books in one SQLite database file (or
// ":memory:"): bids, transactions and their messages, participant accounts,
// account movements, deposits and relations.
//
// One connection serves the whole process; a mutex serialises transactions
// and lookups on it (SQLite has one writer at a time anyway, and the work
// inside a transaction is a few indexed statements). Other processes may
// open the same file at the same time (WAL mode, busy time-out): the deposit
// command books into it while the service runs, and the service reads the
// accounts from the file in every request, so it sees such a deposit at once.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "market/sqlite.h"
#include "market/store.h"

namespace fenwox::market {

class SqliteMarketStore : public MarketStore {
 public:
  // Opens or creates the database and its tables.
  static base::Result<std::unique_ptr<SqliteMarketStore>> open(const std::string& path);

  base::Result<void> inTransaction(const std::function<base::Result<void>(StoreSession&)>& fn) override;
  base::Result<std::optional<StoredJSON>> BidJSON(std::string_view id) override;
  base::Result<std::optional<StoredJSON>> TransactionJSON(std::string_view id) override;
  base::Result<std::optional<std::string>> BidETag(std::string_view id) override;
  base::Result<std::optional<std::string>> TransactionETag(std::string_view id) override;
  base::Result<std::vector<Tmessage>> Messages(std::string_view txId) override;
  base::Result<std::vector<std::pair<std::string, Bid>>> RecentBids(size_t limit) override;
  base::Result<std::vector<std::pair<std::string, Transaction>>> RecentTransactions(size_t limit) override;

 private:
  explicit SqliteMarketStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}

  std::mutex mutex_;
  std::unique_ptr<Database> db_;  // GUARDED_BY(mutex_)
};

// The entity tag of a stored record's JSON: a quoted digest of it.
std::string entityTag(std::string_view json);

}  // namespace fenwox::market
