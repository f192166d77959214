// LocalHandoff: what a buy and a sell matched inside the node pass to each
// other — the buy's work to the sell, the sell's result back to the buy.
//
// The activity manager makes one for each local match and gives it to both
// trades; neither trade reads the other's state. The buy puts its work and
// waits for the result; the sell takes the work, pushes it to its worker,
// puts the result and waits until the buy has taken it. Each put hands one
// handle to the hand-off, each take hands it on to the taker, who owns it
// from then on.
//
// A side that ends (its activity finished or failed, or its trade was
// disposed) ends the hand-off for the other: the other side's waits end with
// ErrHandoffEnded. What the hand-off holds is released as soon as nobody can
// take it: the work when either side ends (without the buy nobody wants its
// result), the result when the buy ends (a result put before the sell ended
// stays for the buy). Once both sides have ended it holds nothing.
//
// Thread-safety: every operation may be called from any task. The hand-off's
// lock is taken alone: never while another lock of the engine is held, and
// nothing else is locked under it (handles are released outside it).
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "client/engine/activity.h"
#include "client/engine/engine_types.h"

namespace fenwox::client {

// What a wait of one side gives when the other side has ended first.
inline const base::Error ErrHandoffEnded = base::Error::sentinel("The counterpart of the local trade has ended");

class LocalHandoff {
 public:
  LocalHandoff(ActivityKey buyKey, ActivityKey sellKey) : buyKey(buyKey), sellKey(sellKey) {}
  LocalHandoff(const LocalHandoff&) = delete;
  LocalHandoff& operator=(const LocalHandoff&) = delete;

  // The key of the other side for a trade of type `side`.
  ActivityKey counterpartOf(BidType side) const { return side == BidType::BUY ? sellKey : buyKey; }

  // --- The buy's side.

  // Hands over the work (once); released at once if the sell has ended.
  void putWork(oxel::FilePtr work);
  // Waits for the sell's result and takes it. ErrHandoffEnded if the sell
  // ended without one, ErrInterrupted if `ctx` is cancelled first.
  base::Result<oxel::FilePtr> takeResult(const base::Context& ctx);

  // --- The sell's side.

  // Waits for the buy's work and takes it. ErrHandoffEnded if the buy ended
  // first, ErrInterrupted if `ctx` is cancelled first.
  base::Result<oxel::FilePtr> takeWork(const base::Context& ctx);
  // Hands over the result (once); released at once if the buy has ended.
  void putResult(oxel::FilePtr result);
  // Waits until the hand-off holds no result (the buy has taken it or has
  // ended, or none was put), or `ctx` is cancelled.
  void awaitResultTaken(const base::Context& ctx);

  // --- Either side.

  // The side of type `side` has ended: the other one stops waiting for it.
  // Any number of calls.
  void end(BidType side);

  const ActivityKey buyKey;
  const ActivityKey sellKey;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any condition_;
  // Guarded by mutex_.
  oxel::FilePtr work_;    // put by the buy, until the sell takes it
  oxel::FilePtr result_;  // put by the sell, until the buy takes it
  bool resultTaken_ = false;
  bool buyEnded_ = false;
  bool sellEnded_ = false;
};

}  // namespace fenwox::client
