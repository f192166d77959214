// SqliteMarketStore: the market's books in one SQLite database file (or
// ":memory:"): bids, transactions and their messages, the receipts accepted
// (by hash, with the transaction that holds each), participant accounts,
// account movements, deposits and relations. The file carries its schema's
// version; opening a file of an older version upgrades it in place.
//
// One connection serves the whole process; a mutex serialises transactions
// and lookups on it (SQLite has one writer at a time anyway, and the work
// inside a transaction is a few indexed statements). Requests that arrive
// while a commit is under way are committed together next (group commit), by
// a committer thread the store owns: each request of a group runs in a
// savepoint of its own (one alone needs none), so it is applied whole or not
// at all and never sees another's partial work, and each is answered only
// after the commit that holds it: the committing thread runs each submitted
// request's completion at once (an answer sent from there needs no wake-up
// of the request's own thread). Destroying the store commits what is still
// queued first. Other processes may
// open the same file at the same time (WAL mode, busy time-out): the deposit
// command books into it while the service runs, and the service reads the
// accounts from the file in every request, so it sees such a deposit at once.
//
// Bids and transactions are written by one service only; their entity tags
// are therefore also kept in memory, so that a conditional poll (the most
// frequent request) is answered without the database lock. The cache is
// changed only under the database lock, after the commit that changed the
// record, and is bounded (it is emptied when full).
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/task.h"
#include "market/sqlite.h"
#include "market/store.h"

namespace fenwox::market {

class SqliteMarketStore : public MarketStore {
 public:
  // Opens or creates the database and its tables.
  static base::Result<std::unique_ptr<SqliteMarketStore>> open(const std::string& path);

  // Commits what is still queued (every completion runs), then ends the committer.
  ~SqliteMarketStore() override;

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
  // Copies the write-ahead log into the database file through a second
  // connection, without blocking requests; the next commit copies what was
  // committed meanwhile, so that the log is then written from its start
  // again and stays bounded under continuous commits (a file database only).
  base::Result<void> Checkpoint() override;
  // Called by the committing thread after each commit, for every bid and
  // transaction it changed, outside the database lock.
  void setChangeListener(ChangeListener listener) override;

 private:
  SqliteMarketStore(std::unique_ptr<Database> db, std::unique_ptr<Database> checkpointer);

  std::mutex mutex_;
  std::unique_ptr<Database> db_;  // GUARDED_BY(mutex_)

  // A request queued for a group commit. `result` and `exception` are
  // written by the committing thread before it completes the request.
  struct Pending {
    TransactionFn fn;
    TransactionDone done;  // a submitted request's completion
    bool waits = false;    // an inTransaction call waits for it (and has no `done`)
    base::Result<void> result;
    std::exception_ptr exception;  // from fn, or from the commit itself
    bool finished = false;         // GUARDED_BY(queueMutex_): a waiting request's group is done
    std::condition_variable wake;  // a waiting request's: `finished` became true
  };
  using Group = std::vector<std::shared_ptr<Pending>>;
  static constexpr size_t kMaxGroup = 64;

  // Queues `p`; commits it at once in this thread when no commit is under
  // way (see inTransaction).
  void enqueue(std::shared_ptr<Pending> p);
  // Takes the next group (at most kMaxGroup) off the queue.
  Group takeGroup();  // REQUIRES(queueMutex_)
  // Commits `group` and completes its submitted requests; queueMutex_ is
  // not held.
  void commitAndComplete(const Group& group);
  // Marks the waiting requests of `group` finished, under queueMutex_; they
  // are woken afterwards, outside it, by wakeWaiters.
  static void markFinished(const Group& group);  // REQUIRES(queueMutex_)
  static void wakeWaiters(const Group& group);
  // Runs the group's requests and commits them together; the entity tags
  // the commit changed ("b"/"t" + id, tag), none when it failed.
  std::vector<std::pair<std::string, std::string>> commitGroup(const Group& group);
  // The committer thread's loop: commits rounds while it holds the lead.
  void runCommitter();

  ChangeListener listener_;  // set before serving starts, then only read

  std::mutex queueMutex_;  // taken before mutex_, never while holding it
  Group queue_;            // GUARDED_BY(queueMutex_)
  // Someone holds the lead: a request committing its own round, or the
  // committer. Whenever the queue is not empty, someone does.
  bool committing_ = false;  // GUARDED_BY(queueMutex_)
  // The lead was handed to the committer thread.
  bool committerLeads_ = false;  // GUARDED_BY(queueMutex_)
  bool stopping_ = false;        // GUARDED_BY(queueMutex_): the destructor runs
  std::condition_variable committerWake_;  // committerLeads_ or stopping_ became true
  base::Task committer_;  // started in the constructor's body, joined in the destructor's

  // Entity tags by "b" or "t" and the id; see the file comment.
  base::Result<std::optional<std::string>> cachedETag(const char* sql, char kind, std::string_view id);
  void rememberETags(const std::vector<std::pair<std::string, std::string>>& tags);  // REQUIRES(mutex_)

  std::shared_mutex cacheMutex_;
  std::unordered_map<std::string, std::string> etags_;  // GUARDED_BY(cacheMutex_), written under mutex_ too
  std::mutex checkpointMutex_;
  std::unique_ptr<Database> checkpointer_;  // GUARDED_BY(checkpointMutex_); none for ":memory:"
  // Set by a checkpointer's round: the next commit copies the rest of the log.
  std::atomic<bool> copyTail_{false};
  // SQLite's hook after each commit of db_, in the committing thread.
  static int afterCommit(void* self, sqlite3* db, const char* name, int frames);
};

}  // namespace fenwox::market
