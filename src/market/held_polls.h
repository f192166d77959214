// HeldPolls: conditional polls of bids and transactions held until their
// record changes or their wait ends ("Prefer: wait=N", routes.cpp decides
// what is held).
//
// Each held poll is a deferred answer (net::DeferredAnswer) with the record
// it waits on, the entity tag its client holds (current when it was held),
// the wait applied and its deadline. `changed`, the store's change listener,
// marks a record as changed when polls wait on it; the one task of the
// object then re-reads that record once and answers every poll on it whose
// tag is no longer current with 200 and the new version, and answers each
// poll whose deadline passed with 304. The task waits on a condition
// variable until the earliest deadline or the next change, never by polling.
// Both answers carry "ETag" and "Preference-Applied: wait=N". A poll whose
// answer's context is cancelled (its client went away, the server stops) is
// answered 304 at once and forgotten, freeing its place. `stop` answers
// every poll left with 304.
//
// A change that commits between the route's tag check and `hold` is not
// lost: `hold` registers the poll first and then looks at the record's tag
// again, while the store reports a change only after its tag is current.
// At most `maxPolls` polls are held at once; `hold` refuses more.
//
// The fenwox_market_held_polls gauge follows the number of held polls and
// fenwox_market_held_poll_wakes_total counts those answered by a change.
//
// Thread-safety: every method may be called from any thread. `changed` only
// notes the change and wakes the task (quick, it never waits on the store).
// The object's lock is never held while it calls the store, completes an
// answer or removes a cancellation callback (which takes that lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/signal.h"
#include "base/task.h"
#include "market/market_metrics.h"
#include "market/store.h"
#include "net/handler.h"

namespace fenwox::market {

class HeldPolls {
 public:
  using EntityKind = MarketStore::EntityKind;

  struct Options {
    size_t maxPolls = 200000;
    base::Logger logger = base::Logger::Root();  // where failed look-ups go
  };

  // What a held poll waits for.
  struct Poll {
    EntityKind kind = EntityKind::Bid;
    std::string id;
    std::string etag;           // the client's tag, the record's current one
    std::chrono::seconds wait{0};  // the wait applied (> 0), echoed in Preference-Applied
  };

  // `store` and `metrics` must outlive this object.
  HeldPolls(MarketStore& store, MarketMetrics& metrics, Options options);
  ~HeldPolls();  // stops
  HeldPolls(const HeldPolls&) = delete;
  HeldPolls& operator=(const HeldPolls&) = delete;

  // Holds `answer` for `poll`; it is answered later, from another thread.
  // False, with `answer` untouched, when `maxPolls` are held or after `stop`.
  bool hold(Poll poll, std::shared_ptr<net::DeferredAnswer> answer);
  // The store's change listener: the record `id` of `kind` was committed anew.
  void changed(EntityKind kind, const std::string& id);
  // Answers every held poll with 304 and ends the task; later polls are
  // refused. Idempotent.
  void stop();
  // The number of polls held now.
  size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;

  struct Waiter {
    std::string key;  // "b" or "t" and the id
    std::string etag;
    std::chrono::seconds wait{0};
    Clock::time_point deadline;
    std::shared_ptr<net::DeferredAnswer> answer;
    base::StopHook hook;  // runs `cancelled`; null until `hold` set it
  };

  // Removes waiter `n` from every index. REQUIRES(mutex_)
  Waiter takeLocked(uint64_t n);
  // The waiters whose deadline is not later than `now`. REQUIRES(mutex_)
  std::vector<Waiter> takeExpiredLocked(Clock::time_point now);
  // Answers the waiters of `key` whose tag is no longer the record's.
  void wake(const std::string& key);
  // The answer's context was cancelled: answers waiter `n` now, if still held.
  void cancelled(uint64_t n);
  void run();

  MarketStore& store_;
  MarketMetrics& metrics_;
  const Options options_;

  mutable std::mutex mutex_;
  std::condition_variable wakeTask_;  // a change, an earlier deadline, a hook to drop, or stop
  uint64_t next_ = 0;                                                   // GUARDED_BY(mutex_)
  std::unordered_map<uint64_t, Waiter> waiters_;                        // GUARDED_BY(mutex_)
  std::unordered_map<std::string, std::unordered_set<uint64_t>> byKey_;  // GUARDED_BY(mutex_)
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;          // GUARDED_BY(mutex_)
  std::unordered_set<std::string> changed_;  // GUARDED_BY(mutex_): keys with waiters, to re-read
  // Hooks of waiters answered by their own callback, which cannot destroy
  // them (they are running); the task drops them.
  std::vector<base::StopHook> retired_;  // GUARDED_BY(mutex_)
  bool stopping_ = false;                // GUARDED_BY(mutex_)
  base::Task task_;
};

}  // namespace fenwox::market
