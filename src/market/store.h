// MarketStore: the market's books behind one interface, so that a server
// database can replace SQLite for a large market.
//
// All changes happen inside a transaction: a function that runs with a
// `StoreSession`, atomically (a database transaction, or a savepoint of its
// own inside a commit shared with concurrent requests), whose changes are
// durable once it is reported committed, or discarded when it fails (or
// throws). `inTransaction` waits for that outcome; `submitTransaction` queues
// the function and reports its outcome to a completion, so that a caller can
// go on at once. Records are kept with an entity tag that is derived from the
// stored record, so it changes exactly when the record does. Ids are decimal
// texts assigned by the store. After each commit the store reports the bids
// and transactions it inserted or updated to its change listener (held polls
// wait on those reports).
//
// Thread-safety: every method may be called from any thread; the store
// serialises transactions and lookups itself. A StoreSession is valid only
// inside the call of its transaction's function, on that thread (which may
// be another than the submitter's). A store may run a transaction's function
// more than once (a server database runs it again from the start when it
// lost a race with another process's transaction); only the last run's
// changes and outcome count, so a function sets what it reports afresh on
// each run.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "common/fenwox/account_documents.h"
#include "common/fenwox/accounting_dao.h"
#include "common/fenwox/records.h"
#include "market/nonce_store.h"

namespace fenwox::market {

using common::fenwox::AccountingDao;
using common::fenwox::Bid;
using common::fenwox::Tmessage;
using common::fenwox::Transaction;

// A stored record as it is served: its JSON text and its entity tag
// (a quoted text, as sent in "ETag").
struct StoredJSON {
  std::string json;
  std::string etag;
};

// The entity tag of a stored record's JSON: a quoted digest of it.
std::string entityTag(std::string_view json);
// The served form of a bid: its JSON and that JSON's entity tag.
StoredJSON ServedBid(const Bid& bid);

class StoreSession {
 public:
  virtual ~StoreSession() = default;

  // The ledger's storage, inside this same transaction.
  virtual AccountingDao& accounting() = 0;

  // Called by a booking before it reads anything: bookings in the book of
  // `bid` (its article and currency) wait for each other from here until
  // their transactions end, so that each one's match sees the bids of those
  // before it. Nothing to do for a store that runs one transaction at a time.
  virtual base::Result<void> LockBook(const Bid& bid) {
    (void)bid;
    return base::ok();
  }

  // Bids. `InsertBid` returns the new bid's id; `served` is ServedBid(bid),
  // which a caller makes before the transaction (it needs no lock).
  virtual base::Result<std::string> InsertBid(const Bid& bid, const StoredJSON& served) = 0;
  base::Result<std::string> InsertBid(const Bid& bid) { return InsertBid(bid, ServedBid(bid)); }
  virtual base::Result<std::optional<Bid>> GetBid(std::string_view id) = 0;
  virtual base::Result<void> UpdateBid(std::string_view id, const Bid& bid) = 0;
  // The oldest PLACED, unexpired bid that `bid` can match: of the opposite
  // type, the same article and currency, another participant, and a price
  // that `bid` accepts (a buy takes sells at or below its price, a sell
  // buys at or above). Returns its id and record.
  virtual base::Result<std::optional<std::pair<std::string, Bid>>> OldestMatch(const Bid& bid,
                                                                               base::Time now) = 0;
  // Ids of at most `limit` INQUEUE or PLACED bids whose expiry is not later than `now`.
  virtual base::Result<std::vector<std::string>> ExpiredBids(base::Time now, size_t limit) = 0;

  // Transactions. `InsertTransaction` returns the new transaction's id.
  virtual base::Result<std::string> InsertTransaction(const Transaction& tx) = 0;
  virtual base::Result<std::optional<Transaction>> GetTransaction(std::string_view id) = 0;
  virtual base::Result<void> UpdateTransaction(std::string_view id, const Transaction& tx) = 0;
  // Ids of at most `limit` ACTIVE transactions whose deadline is not later than `now`.
  virtual base::Result<std::vector<std::string>> DueTransactions(base::Time now, size_t limit) = 0;
  // How many transactions are ACTIVE.
  virtual base::Result<int64_t> CountActiveTransactions() = 0;
  // Records one message sent to a transaction (accepted or not).
  virtual base::Result<void> AddMessage(std::string_view txId, const Tmessage& message) = 0;

  // Receipts: a buyer's signed receipt (the encrypted result's hash and its
  // signature) pays for one transaction only. Records that the receipt of
  // `hash` was accepted in transaction `txId` and returns true, or returns
  // false, recording nothing, when another transaction holds it already.
  virtual base::Result<bool> ClaimReceipt(const common::fenwox::Thash& hash, std::string_view txId) = 0;
};

class MarketStore {
 public:
  virtual ~MarketStore() = default;

  // What a committed transaction changed, reported after the commit (from the committing thread).
  enum class EntityKind { Bid, Transaction };
  using ChangeListener = std::function<void(EntityKind kind, const std::string& id)>;
  // Sets the one listener of changes (before serving starts); none by default.
  virtual void setChangeListener(ChangeListener listener) = 0;

  using TransactionFn = std::function<base::Result<void>(StoreSession&)>;
  using TransactionDone = std::function<void(base::Result<void>)>;

  // Runs `fn` atomically; its changes are durable when this returns success.
  // An exception from `fn` is thrown by this call (nothing of fn is kept).
  virtual base::Result<void> inTransaction(const TransactionFn& fn) = 0;
  // Runs `fn` atomically as inTransaction does, without waiting for it:
  // `done` gets the outcome exactly once, in whichever thread completed the
  // commit: ok only once fn's changes are committed (durable); fn's own error
  // (nothing of it kept); or an error for a commit that failed or an
  // exception from fn ("internal error: ..."). That thread may be the
  // caller's, before this returns (no commit was under way). `fn` and `done`
  // must be quick, must not block, must not throw from `done`, and must not
  // refer to the caller's stack (they may run after this returns).
  virtual void submitTransaction(TransactionFn fn, TransactionDone done) = 0;

  // The served form of a bid or transaction, or none when there is no such id.
  virtual base::Result<std::optional<StoredJSON>> BidJSON(std::string_view id) = 0;
  virtual base::Result<std::optional<StoredJSON>> TransactionJSON(std::string_view id) = 0;
  // Only the entity tag (what a conditional poll needs), or none.
  virtual base::Result<std::optional<std::string>> BidETag(std::string_view id) = 0;
  virtual base::Result<std::optional<std::string>> TransactionETag(std::string_view id) = 0;
  // The messages of a transaction, oldest first.
  virtual base::Result<std::vector<Tmessage>> Messages(std::string_view txId) = 0;
  // The most recent bids and transactions, newest first (for the index pages).
  virtual base::Result<std::vector<std::pair<std::string, Bid>>> RecentBids(size_t limit) = 0;
  virtual base::Result<std::vector<std::pair<std::string, Transaction>>> RecentTransactions(size_t limit) = 0;

  // The deposits booked for `account`, newest first, with their uids.
  virtual base::Result<std::vector<std::pair<std::string, common::fenwox::Deposit>>> Deposits(std::string_view account,
                                                                                              size_t limit) = 0;

  // Housekeeping the sweep runs once a round (SQLite: the log checkpoint).
  virtual base::Result<void> Checkpoint() = 0;

  // The nonces of every market that serves these books, when the store
  // keeps them (several processes on one database must refuse a nonce used
  // at another); none: each Market keeps its own in memory.
  virtual NonceBook* sharedNonces() { return nullptr; }
};

}  // namespace fenwox::market
