// Trade: the state a buy and a sell have in common, and the operations both
// use inside the node: waiting for clearance, waiting on each other's
// progress, the transmission token, the state report, and releasing the
// trade's files at the end.
//
// Every trade has one lock (`mutex()`) and one condition variable bound to it
// (`condition()`). Unless a field says otherwise it is read and written only
// under that lock, and every change is followed by waking all waiters
// (`execSync` does both). Waits never hold another lock. The activity manager
// may take a trade's lock while holding its own; a trade's lock is never held
// while the manager's lock is taken.
//
// A trade lives inside its activity and is owned with it (shared pointers);
// the counterpart of a local match is referred to weakly, so that a matched
// pair does not keep itself alive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "client/activity.h"
#include "client/engine_types.h"

namespace fenwox::client {

class ActivityManager;

// What a trade cleared for the market service ends with until this node can
// trade through the market service.
inline const base::Error ErrRemoteTradingUnavailable =
    base::Error::sentinel("Remote trading is not available yet: only trades matched inside this node can run");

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
    // A buy whose work is still arriving: see `awaitingWork`.
    bool awaitingWork = false;
    Identity identity;
    base::Time now;
  };
  explicit Trade(Init init);
  Trade(const Trade&) = delete;
  Trade& operator=(const Trade&) = delete;

  std::mutex& mutex() const { return mutex_; }
  std::condition_variable_any& condition() const { return condition_; }

  // Runs `step` under the lock and wakes all waiters (also when it throws).
  template <typename Step>
  decltype(auto) execSync(Step&& step) {
    std::unique_lock lock(mutex_);
    struct Wake {
      std::condition_variable_any& c;
      ~Wake() { c.notify_all(); }
    } wake{condition_};
    return step();
  }

  // Waits on the condition while `cond()` (evaluated under the lock) holds.
  template <typename Cond>
  void waitWhile(Cond&& cond) {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [&] { return !cond(); });
  }

  // As waitWhile, but ends with ErrInterrupted when `ctx` is cancelled while
  // `cond()` still holds. The watcher is a cancellation callback registered
  // for this wait only; it is gone when the wait returns.
  template <typename Cond>
  base::Result<void> interruptibleWaitWhile(const base::Context& ctx, Cond&& cond) {
    std::unique_lock lock(mutex_);
    if (!ctx.wait(lock, condition_, [&] { return !cond(); })) return base::fail(ErrInterrupted);
    return base::ok();
  }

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

  // Takes a token of the transmission pool; "Was already transmitting" if held.
  base::Result<void> awaitTransmissionToken(const base::Context& ctx);
  // Returns the token if one is held; any number of calls.
  void returnTransmissionToken();

  ActivityState GetState() const;
  // Moves the activity to the manager's history, ends it (`alive` cleared)
  // and releases the trade's files.
  void Dispose();

  // The counterpart of a local match, or null (also once it has been freed).
  std::shared_ptr<Trade> counterpart() const { return localMatch.lock(); }

  // --- Fixed at creation; readable without the lock.
  ActivityManager* const manager;
  const ActivityKey key;
  const BidType bidType;
  const ArticleId article;
  const bool localOnly;
  const Identity identity;
  const base::Time started;
  const base::Time lastUpdate;

  // --- Guarded by mutex().
  base::Error lastError;
  bool alive = true;
  // Set by Dispose, which also clears `alive`: a local counterpart stops
  // waiting for a disposed trade, and no mandate spends a trade on it.
  bool disposed = false;
  // Set for a buy created before its work has arrived (the buy endpoint
  // registers the buy, then receives the upload): until PerformBuy has the
  // work, the buy takes part in no local match and no clearance, so that a
  // stalled upload holds no sell.
  bool awaitingWork = false;
  bool published = false;
  bool transmitting = false;
  std::weak_ptr<Trade> localMatch;
  ActivityKey localMatchKey = 0;  // valid when matched (hasLocalMatch)
  bool hasLocalMatch = false;
  bool awaitingClearance = true;
  Money price;
  std::string bidId;
  std::optional<common::fenwox::Bid> bid;  // the last version fetched
  std::string txId;
  std::string txETag;
  // The last version fetched; once set it is replaced, never cleared.
  std::optional<common::fenwox::Transaction> tx;
  std::optional<common::fenwox::Thash> buyerSecret;
  oxel::FilePtr workFile;
  int64_t bytesToTransfer = 0;
  int64_t bytesTransferred = 0;
  oxel::FilePtr encResultFile;
  std::optional<common::fenwox::Tkey> encResultKey;
  std::string encResultHashSig;
  oxel::FilePtr resultFile;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any condition_;
  int64_t disposedWorkSize_ = 0;  // BytesTotal once the work file is released
};

// "BUY", "SELL", or "BidType(n)".
std::string bidTypeText(BidType t);

}  // namespace fenwox::client
