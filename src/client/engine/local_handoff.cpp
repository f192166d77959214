#include "client/engine/local_handoff.h"

#include <utility>

namespace fenwox::client {

void LocalHandoff::putWork(oxel::FilePtr work) {
  {
    std::lock_guard lock(mutex_);
    if (!buyEnded_ && !sellEnded_ && !work_) {
      work_ = std::move(work);
      condition_.notify_all();
    }
  }
  // Not taken over (nobody left to take it): `work` is released here.
}

base::Result<oxel::FilePtr> LocalHandoff::takeResult(const base::Context& ctx) {
  std::unique_lock lock(mutex_);
  bool ready = ctx.wait(lock, condition_, [&] { return result_ || sellEnded_ || buyEnded_; });
  if (result_) {
    resultTaken_ = true;
    condition_.notify_all();
    return std::move(result_);
  }
  if (!ready) return base::fail(ErrInterrupted);
  return base::fail(ErrHandoffEnded);
}

base::Result<oxel::FilePtr> LocalHandoff::takeWork(const base::Context& ctx) {
  std::unique_lock lock(mutex_);
  bool ready = ctx.wait(lock, condition_, [&] { return work_ || buyEnded_ || sellEnded_; });
  if (work_) return std::move(work_);
  if (!ready) return base::fail(ErrInterrupted);
  return base::fail(ErrHandoffEnded);
}

void LocalHandoff::putResult(oxel::FilePtr result) {
  {
    std::lock_guard lock(mutex_);
    if (!buyEnded_ && !result_ && !resultTaken_) {
      result_ = std::move(result);
      condition_.notify_all();
    }
  }
  // Not taken over (the buy has ended): `result` is released here.
}

void LocalHandoff::awaitResultTaken(const base::Context& ctx) {
  std::unique_lock lock(mutex_);
  (void)ctx.wait(lock, condition_, [&] { return !result_; });
}

void LocalHandoff::end(BidType side) {
  oxel::FilePtr work, result;  // released after the lock
  std::lock_guard lock(mutex_);
  if (side == BidType::BUY) {
    buyEnded_ = true;
    result = std::move(result_);
  } else {
    sellEnded_ = true;
  }
  work = std::move(work_);
  condition_.notify_all();
}

}  // namespace fenwox::client
