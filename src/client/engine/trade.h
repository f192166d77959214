// Trade: the state a buy and a sell have in common, and the operations both
// use inside the node: waiting for clearance, the local match, the
// transmission token, the transaction as the market service shows it, the
// state report, and releasing the trade's files at the end.
//
// Ownership: a trade lives inside its activity and is owned with it (shared
// pointers). Its `State` is private to it, guarded by the trade's own lock,
// and reached only through the operations below: each one a step or a look
// under the lock. A step wakes all waiters; a wait is a condition over the
// state, re-evaluated under the lock at every change. The steps of a buy or
// a sell pass their values (the work, the secret, the result) as arguments
// and results; the trade holds only what its report shows and the files it
// releases at its end. A trade never reads another trade's state: a local
// match passes work and result through the pair's LocalHandoff, which the
// trade holds in its state.
//
// Thread-safety: every operation may be called from any task. Waits hold no
// other lock. Lock order: the activity manager's lock, then a mandate's,
// then a trade's; no two trades' locks are ever held at once, and a trade's
// lock is never held while the manager's lock or a hand-off's is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/signal.h"
#include "base/time.h"
#include "client/engine/activity.h"
#include "client/engine/engine_types.h"
#include "client/engine/local_handoff.h"
#include "common/fenwox/documents.h"
#include "oxel/storage.h"

namespace fenwox::client {

class ActivityManager;

// What a trade cleared for the market service ends with until this node can
// trade through the market service.
inline const base::Error ErrRemoteTradingUnavailable =
    base::Error::sentinel("Remote trading is not available yet: only trades matched inside this node can run");

// The ends of a remote trade's waits on the market service.
inline const base::Error ErrBidExpired = base::Error::sentinel("Bid expired without match");
inline const base::Error ErrTxNoLongerActive = base::Error::sentinel("Transaction no longer active");
inline const base::Error ErrTxUnexpectedState = base::Error::sentinel("Transaction in unexpected state");

// Polls of a bid or a transaction ask the market to hold them until the
// record changes (common::protocol::heldPollWait); a market that holds a
// poll says so, and the next poll follows its answer at once. A market that
// does not hold polls answers at once and is polled with pauses:
//
// The longest pause between two polls of such a market. The pause is how
// late a trade sees a change: 2 s is a tenth of the shortest deadlines met
// (20 s) and a small part of the shortest phase grant (2 minutes), at one
// fetch per 2 s per trade.
inline constexpr std::chrono::milliseconds kMaxPollPause{2000};

// The pause after the n-th unheld poll (n from 1): n x 500 ms, at most kMaxPollPause.
std::chrono::milliseconds pollPause(int n);

// The name of the pool that limits concurrent work transmissions.
inline constexpr const char* kTransmissionPool = "transmission";

class Trade {
 public:
  struct Init {
    ActivityManager* manager = nullptr;
    ActivityKey key = 0;
    BidType bidType{};
    ArticleId article;
    bool localOnly = false;
    // A buy whose work is still arriving: see awaitingWork().
    bool awaitingWork = false;
    Identity identity;
    // A sell's result key, drawn before the sell is made.
    std::optional<common::fenwox::Tkey> encResultKey;
    base::Time now;
  };

  explicit Trade(Init init);
  Trade(const Trade&) = delete;
  Trade& operator=(const Trade&) = delete;

  // Fixed at creation.
  ActivityManager& manager() const { return *manager_; }
  ActivityKey key() const { return key_; }
  BidType bidType() const { return bidType_; }
  const ArticleId& article() const { return article_; }
  bool localOnly() const { return localOnly_; }
  const Identity& identity() const { return identity_; }
  // A sell's result key, drawn before the sell was made; none for a buy.
  const std::optional<common::fenwox::Tkey>& encResultKey() const { return encResultKey_; }

  // Logs "Awaiting clearance" and waits until published or matched locally.
  base::Result<void> awaitClearance(const base::Context& ctx, const base::Logger& log);
  // Clearance to trade publicly at `price`; false (nothing changed) if the
  // trade is local-only or does not wait for clearance (see
  // waitingForClearance).
  bool Publish(const Money& price);
  // Whether the trade waits for clearance now: alive, not disposed, not
  // cleared or matched yet, and not awaiting its work. Mandates apply to
  // such trades only.
  bool waitingForClearance() const;
  // Clearance by a local match through `handoff`, if the trade waits for
  // clearance now (waitingForClearance; a local-only trade too); false and
  // nothing changed otherwise.
  bool acceptLocalMatch(std::shared_ptr<LocalHandoff> handoff);
  // Undoes acceptLocalMatch(handoff) when the counterpart did not accept
  // it; for the activity manager, while nobody waits on the trade's
  // clearance yet.
  void withdrawLocalMatch(const std::shared_ptr<LocalHandoff>& handoff);
  // The hand-off of the local match, or null.
  std::shared_ptr<LocalHandoff> localMatch() const;
  // Whether the trade is a buy created before its work arrived, whose work
  // has not arrived yet: it takes part in no local match and no clearance.
  bool awaitingWork() const;
  // For a buy created awaiting its work: clears `awaitingWork` and tells
  // whether it was set.
  bool endAwaitingWork();
  // Whether the trade was cleared to trade publicly (Publish).
  bool published() const;

  // Takes a token of the transmission pool; "Was already transmitting" if held.
  base::Result<void> awaitTransmissionToken(const base::Context& ctx);
  // Returns the token if one is held; any number of calls.
  void returnTransmissionToken();
  // Whether the trade holds a token of the transmission pool.
  bool transmitting() const;

  // Keeps the activity's work until Dispose releases it; its size is the
  // report's BytesTotal.
  void holdWork(oxel::FilePtr work);
  // Keeps a file the trade made (its result, a buy's encrypted result)
  // until Dispose releases it.
  void holdFile(oxel::FilePtr file);
  // As holdFile, for the activity's result: the report links to it.
  void holdResult(oxel::FilePtr result);
  // Records the progress of the work's transfer for the report.
  void recordProgress(int64_t bytesToTransfer, int64_t bytesTransferred);

  // Ends the activity: stores `error` (if any) as lastError, clears `alive`,
  // and ends this side of a local hand-off.
  void end(const base::Error& error);

  // The remote trade (remote_trade.cpp): bid, match and transaction through
  // the market service. Waits end with ErrInterrupted when `ctx` is cancelled.
  //
  // Takes the unmatched-bid token (and, for a buy, the transmission token),
  // places the bid, waits for its match and fetches the transaction. The
  // unmatched-bid token is returned on every way out; a buy's transmission
  // token stays with the buy.
  base::Result<void> beginRemoteTrade(const base::Context& ctx, const base::Logger& log);
  // Places the bid (one bid of the whole node at a time); sets `bidId`.
  // Returns the entity tag the market gave the unmatched bid with its
  // answer, or "" (a bid matched at once, a market that gives none).
  base::Result<std::string> awaitBid();
  // Polls the bid (held polls, or pauses of pollPause) until it is matched
  // (sets the bid and the transaction's id) or expired (ErrBidExpired).
  // With `placedETag` (awaitBid's) the first poll is already held; without,
  // it fetches the bid's version at once. Cancelling `ctx` cuts a held poll
  // at once.
  base::Result<void> awaitTransaction(const base::Context& ctx, const base::Logger& log, std::string placedETag = {});
  // Keeps the transaction current until `stop` fires: a task's body. Polls
  // for a change of the version held (held polls one after the other, or
  // pauses of pollPause that a message sent ends early); `stop` cuts a held
  // poll at once. Waiters wake on every change; once the transaction is
  // over, or a version fetched is `enough` for the poller's owner (who needs
  // none after it), it only waits for `stop`.
  void pollTransaction(const base::Logger& log, const base::Signal& stop,
                       const std::function<bool(const common::fenwox::Transaction&)>& enough = {});
  // Fetches the transaction once, conditionally on the version held, with
  // up to three attempts (5 s apart after a failure); the last error after
  // three failures.
  base::Result<void> updateTransaction(const base::Logger& log);
  // Sends the message with `arguments` to the transaction, signed with the
  // identity. When its answer is lost (no answer, or any answer but the
  // market's refusal, ErrRefused), the market may still have applied it: the
  // transaction is fetched (updateTransaction), and a message it shows
  // applied (common::fenwox::MessageTookEffect) counts as sent. Otherwise,
  // and after a refusal, the send's error unchanged.
  base::Result<void> sendTxMessage(const base::Logger& log, const common::fenwox::TxArguments& arguments);
  // Waits until the transaction reaches `phase` (ErrTxUnexpectedState if it
  // moves to a phase outside `allowed`, ErrTxNoLongerActive once it is
  // over). Relies on a pollTransaction task for the same trade, which it
  // asks for a fresh version, and ends with ErrInterrupted when `ctx` is
  // cancelled.
  base::Result<void> waitForTransactionPhase(const base::Context& ctx, const base::Logger& log,
                                             common::fenwox::TxPhase phase,
                                             std::initializer_list<common::fenwox::TxPhase> allowed);
  // The last version of the transaction fetched; none before the first.
  std::optional<common::fenwox::Transaction> transaction() const;
  // Waits until the transaction fetched is no longer ACTIVE or `reached`
  // holds for it (called under the lock with every version looked at), or,
  // if `untilEnd`, the trade has ended; returns the version looked at last
  // (none if none was). Before a version is fetched it waits for one.
  std::optional<common::fenwox::Transaction> waitForTransaction(
      const std::function<bool(const common::fenwox::Transaction&)>& reached, bool untilEnd) const;
  // Waits until the transaction fetched is no longer ACTIVE; at once if none
  // was fetched.
  void waitUntilTransactionOver() const;
  // How many versions of the transaction were stored so far: with
  // awaitTransactionChange, a wait for the next one that misses none.
  uint64_t transactionChanges() const;
  // Waits until transactionChanges() differs from `seen` or `stop` is
  // requested; returns transactionChanges() then.
  uint64_t awaitTransactionChange(uint64_t seen, std::stop_token stop) const;

  // A fresh report of the activity; safe at any time, also after Dispose.
  ActivityState report() const;
  // Moves the activity to the manager's history, ends it (`alive` cleared,
  // its side of a local hand-off ended) and releases the trade's files.
  void Dispose();

 private:
  friend struct TradeTestAccess;  // tests set up a trade as the market would have left it

  // Everything about a trade that changes, guarded by the trade's lock.
  struct State {
    base::Error lastError;  // what the activity ended with; empty while running and after success
    bool alive = true;
    // Set by Dispose, which also clears `alive`: no mandate spends a trade
    // on a disposed trade, and its side of a local hand-off has ended.
    bool disposed = false;
    // Set for a buy created before its work has arrived (the buy endpoint
    // registers the buy, then receives the upload): until PerformBuy has the
    // work, the buy takes part in no local match and no clearance, so that a
    // stalled upload holds no sell.
    bool awaitingWork = false;
    bool published = false;
    bool transmitting = false;  // holds a token of the transmission pool
    bool awaitingClearance = true;
    // The hand-off shared with the counterpart of a local match, or null.
    std::shared_ptr<LocalHandoff> localMatch;
    Money price;
    std::string bidId;
    std::optional<common::fenwox::Bid> bid;  // the last version fetched
    std::string txId;
    std::string txETag;
    // The last version fetched; once set it is replaced, never cleared.
    std::optional<common::fenwox::Transaction> tx;
    uint64_t txChanges = 0;  // counts the versions stored in `tx`
    // Counts the steps that want a fresh version of the transaction (a
    // message sent, a phase wait begun): a poller pausing between the polls
    // of a market that does not hold them polls at once when it moves.
    uint64_t refreshWanted = 0;
    oxel::FilePtr workFile;  // for the report's BytesTotal
    int64_t bytesToTransfer = 0;
    int64_t bytesTransferred = 0;
    bool progressRecorded = false;  // a chunked transfer reported its progress
    base::Time ended;               // when `alive` was cleared; zero before
    std::optional<oxel::SKey> resultKey;  // the result held, for the report's link
    std::vector<oxel::FilePtr> files;  // the result and the like, released by Dispose
    int64_t disposedWorkSize = 0;      // BytesTotal once the work file is released
  };

  // Runs `step(State&)` under the lock and wakes all waiters (also when it
  // throws); returns what the step returns.
  template <typename Step>
  decltype(auto) execSync(Step&& step) {
    std::unique_lock lock(mutex_);
    struct Wake {
      std::condition_variable_any& c;
      ~Wake() { c.notify_all(); }
    } wake{condition_};
    return step(state_);
  }

  // Runs `look(const State&)` under the lock without waking anyone.
  template <typename Look>
  decltype(auto) inspect(Look&& look) const {
    std::lock_guard lock(mutex_);
    return look(std::as_const(state_));
  }

  // Waits while `cond(const State&)` (evaluated under the lock) holds.
  template <typename Cond>
  void waitWhile(Cond&& cond) const {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [&] { return !cond(std::as_const(state_)); });
  }

  // As waitWhile, but ends with ErrInterrupted when `ctx` is cancelled while
  // the condition still holds. The watcher is a cancellation callback
  // registered for this wait only; it is gone when the wait returns.
  template <typename Cond>
  base::Result<void> interruptibleWaitWhile(const base::Context& ctx, Cond&& cond) const {
    std::unique_lock lock(mutex_);
    if (!ctx.wait(lock, condition_, [&] { return !cond(std::as_const(state_)); })) {
      return base::fail(ErrInterrupted);
    }
    return base::ok();
  }

  // Whether the trade waits for clearance (see waitingForClearance). Under the lock.
  static bool waitsForClearance(const State& s);
  // Stores a fetched transaction if its entity tag is new and it is not
  // older than the one held; logs the change; true if it was stored. Under
  // the lock.
  bool storeIfChangedLocked(common::fenwox::Transaction tx, std::string etag, const base::Logger& log);
  // Asks a poller for a fresh version of the transaction (refreshWanted).
  void wantFreshTransaction();
  // A poller's pause: `pause`, ended early when `stop` fires or
  // refreshWanted moves from `wanted`; true if `stop` fired.
  bool pausePolling(const base::Signal& stop, std::chrono::milliseconds pause, uint64_t wanted) const;

  ActivityManager* const manager_;
  const ActivityKey key_;
  const BidType bidType_;
  const ArticleId article_;
  const bool localOnly_;
  const Identity identity_;
  const std::optional<common::fenwox::Tkey> encResultKey_;
  // Set to the creation time; the report shows `started_`.
  const base::Time started_;
  const base::Time lastUpdate_;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any condition_;  // bound to mutex_
  State state_;                                    // guarded by mutex_
};

// "BUY", "SELL", or "BidType(n)".
std::string bidTypeText(BidType t);

}  // namespace fenwox::client
