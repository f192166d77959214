// ActivityManager: the registry of everything the node buys or sells.
//
// It hands out the keys of activities and mandates (one counter, from 1),
// keeps the registered activities and a history of the last 100 disposed
// ones, matches a new buy with a waiting sell of the same article (and the
// other way round) inside the node, giving the pair one LocalHandoff, holds
// the mandates and applies them to activities that wait for clearance, owns
// the token pools, and owns the node's store. There is one per process
// (tests make their own, with small stores).
//
// Ownership: the manager holds a shared pointer to every activity it
// registers until the activity leaves the history. Thread-safety: every
// operation may be called from any task. Lock order: the manager's lock, then
// a mandate's lock, then a trade's lock (one trade at a time); the manager's
// lock is never held while waiting for a token.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/stream.h"
#include "base/time.h"
#include "client/engine/activity.h"
#include "client/engine/engine_types.h"
#include "client/engine/token_pool.h"
#include "client/transfer/peer_guard.h"

namespace fenwox::client {

class Mandate;

class ActivityManager {
 public:
  // The capacity of the node's store: 1.5 GiB.
  static constexpr int64_t kStorageCapacity = 1610612736;
  // How many disposed activities the history keeps.
  static constexpr size_t kHistorySize = 100;

  // The process's manager: creates the node's store of kStorageCapacity bytes.
  ActivityManager();
  // A manager over the given store (tests pass small ones). `random` is the
  // source of the sells' result keys (null: the secure random source); it
  // must outlive the manager and be safe to read from several tasks.
  explicit ActivityManager(std::shared_ptr<oxel::BoundedStorage> storage, base::Logger root = base::Logger::Root(),
                           base::Reader* random = nullptr);
  ~ActivityManager();
  ActivityManager(const ActivityManager&) = delete;
  ActivityManager& operator=(const ActivityManager&) = delete;

  // Pool sizes, set from the command line before any trade starts:
  // unmatched bids per bid type and article (default 1), and concurrent
  // transmissions (default 4).
  void SetTokenLimits(int64_t numUnmatchedBids, int64_t numTransmittingBids);
  int64_t NumUnmatchedBids() const;
  int64_t NumTransmittingBids() const;

  // The node's own ports on this host, set from the command line before any
  // trade starts: a buy never sends its work to them (work_transmission.h).
  void SetOwnPorts(OwnPorts ports);
  OwnPorts GetOwnPorts() const;

  ActivityKey NewKey();

  // Enters a new activity, created with a key from NewKey, and unless it
  // awaits its work (Init::awaitingWork) offers it for clearance at once: a
  // local match, then (unless `skipMandates`) the mandates. The buys and
  // sells register themselves so (NewBuy, NewSell); if the offer throws, the
  // activity is not kept.
  void Register(std::shared_ptr<Activity> activity, bool skipMandates);
  // A fresh key for a sell's result, from the manager's random source; fails
  // only if that source fails.
  base::Result<common::fenwox::Tkey> NewResultKey();

  oxel::BoundedStorage& GetStorage() { return *storage_; }
  std::shared_ptr<oxel::BoundedStorage> GetStoragePtr() { return storage_; }

  // The registered activities (no particular order), then the history, oldest first.
  std::vector<std::shared_ptr<Activity>> GetActivities() const;
  // GetActivities in ascending key order.
  std::vector<std::shared_ptr<Activity>> GetActivitiesSorted() const;
  // The registered activity with that key, or null; the history is not searched.
  std::shared_ptr<Activity> GetActivityByKey(ActivityKey key) const;

  // A copy of the mandate table.
  std::map<ActivityKey, std::shared_ptr<Mandate>> GetMandates() const;
  // Stores the mandate and applies it at once to every activity not yet
  // accepted (the history included).
  void RegisterMandate(ActivityKey key, std::shared_ptr<Mandate> mandate);
  // Removes the mandate; false (and nothing changes) for an unknown key.
  bool UnregisterMandate(ActivityKey key);

  // --- Used by the trades.

  // Takes a token from the named pool, creating it with `limit` tokens first
  // if needed; ErrInterrupted on cancellation.
  base::Result<void> checkoutToken(const base::Context& ctx, const std::string& pool, int64_t limit);
  // Puts a token back into the named pool.
  void returnToken(const std::string& pool);
  // Moves a registered activity to the history; unknown keys are ignored.
  void unregister(ActivityKey key);
  // For a buy created by NewBuyAwaitingWork whose work has arrived: clears
  // its `awaitingWork`, tries a local match, then (without a price) the
  // mandates, then publishes at `price`, as NewBuy does at registration.
  // Nothing happens for a key that is no longer registered or a buy that
  // did not await its work.
  void startClearance(ActivityKey key, const std::optional<Money>& price);

  const base::Logger& logger() const { return logger_; }

 private:
  // Enters a new activity and, unless it awaits its work, offers it for
  // clearance (offerLocked).
  void registerActivity(ActivityKey key, std::shared_ptr<Activity> activity, bool skipMandates);
  // With mutex_ held: tries a local match of the registered activity and
  // otherwise (unless `skipMandates`) offers it to the mandates.
  void offerLocked(ActivityKey key, const std::shared_ptr<Activity>& activity, bool skipMandates,
                   const base::Time& now);

  base::Logger logger_;
  std::shared_ptr<oxel::BoundedStorage> storage_;
  base::Reader& random_;

  mutable std::mutex mutex_;
  std::unordered_map<ActivityKey, std::shared_ptr<Activity>> activities_;
  std::map<ActivityKey, std::shared_ptr<Mandate>> mandates_;
  std::deque<std::shared_ptr<Activity>> history_;
  ActivityKey nextKey_ = 1;
  std::unordered_map<std::string, std::shared_ptr<TokenPool>> bidTokens_;
  int64_t numUnmatchedBids_ = 1;
  int64_t numTransmittingBids_ = 4;
  OwnPorts ownPorts_;
};

}  // namespace fenwox::client
