/*
 * Carries one bid from waiting for clearance, through transmission, to its end and disposal. The
 * changing state lives in state_ under mutex_, so reports and other threads see consistent values.
 * awaitClearance blocks until Publish or acceptLocalMatch clears the waiting flag; both test and
 * change the state under one lock, so only one of them can win. Token checkouts, ending a handoff
 * and disposing of files happen after the state change, outside the lock.
 */
#include "client/engine/trade.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "client/engine/activity_manager.h"

namespace fenwox::client {

std::string bidTypeText(BidType t) { return common::fenwox::String(t); }

// Takes the state as an argument so that callers can test it and act on it under a lock they
// already hold. A bid that still awaits its work does not qualify, even with awaitingClearance
// set, so it cannot be cleared until endAwaitingWork is called.
bool Trade::waitsForClearance(const State& s) {
  return s.alive && !s.disposed && s.awaitingClearance && !s.awaitingWork;
}

Trade::Trade(Init init)
    : manager_(init.manager),
      key_(init.key),
      bidType_(init.bidType),
      article_(std::move(init.article)),
      localOnly_(init.localOnly),
      identity_(std::move(init.identity)),
      encResultKey_(init.encResultKey),
      started_(init.now),
      lastUpdate_(init.now) {
  state_.awaitingWork = init.awaitingWork;
}

base::Result<void> Trade::awaitClearance(const base::Context& ctx, const base::Logger& log) {
  log.Print("Awaiting clearance");
  if (auto r = interruptibleWaitWhile(ctx, [](const State& s) { return s.awaitingClearance; }); !r) {
    return base::fail(base::wrap("Error awaiting clearance: {}", r.error()));
  }
  bool wasPublished;
  Money gotPrice;
  ActivityKey matchKey = 0;
  {
    // Copies what the log lines need in one locked step, so that logging itself happens without
    // the lock.
    std::lock_guard lock(mutex_);
    wasPublished = state_.published;
    gotPrice = state_.price;
    if (state_.localMatch) matchKey = state_.localMatch->counterpartOf(bidType_);
  }
  if (wasPublished) {
    log.Printf("Got trade clearance. Price: {}", gotPrice);
  } else {
    log.Printf("Got local clearance. Matched with #{}.", matchKey);
  }
  return base::ok();
}

bool Trade::waitingForClearance() const {
  std::lock_guard lock(mutex_);
  return waitsForClearance(state_);
}

// Returns false and changes nothing if the bid is local only or no longer waits, for instance
// because a local match came first. The price is set in the same locked step as the flag, so a
// woken awaitClearance sees it.
bool Trade::Publish(const Money& p) {
  std::lock_guard lock(mutex_);
  if (localOnly_ || !waitsForClearance(state_)) return false;
  state_.price = p;
  state_.published = true;
  state_.awaitingClearance = false;
  condition_.notify_all();
  return true;
}

// Unlike Publish, this also clears local-only bids. A refused handoff is not attached, so end and
// Dispose will not touch it.
bool Trade::acceptLocalMatch(std::shared_ptr<LocalHandoff> handoff) {
  std::lock_guard lock(mutex_);
  if (!waitsForClearance(state_)) return false;
  state_.localMatch = std::move(handoff);
  state_.awaitingClearance = false;
  condition_.notify_all();
  return true;
}

void Trade::withdrawLocalMatch(const std::shared_ptr<LocalHandoff>& handoff) {
  std::lock_guard lock(mutex_);
  if (state_.localMatch != handoff) return;
  state_.localMatch.reset();
  // No notification is needed: this only turns the condition awaitClearance waits on back to "keep
  // waiting".
  state_.awaitingClearance = true;
}

std::shared_ptr<LocalHandoff> Trade::localMatch() const {
  std::lock_guard lock(mutex_);
  return state_.localMatch;
}

bool Trade::awaitingWork() const {
  std::lock_guard lock(mutex_);
  return state_.awaitingWork;
}

bool Trade::published() const {
  std::lock_guard lock(mutex_);
  return state_.published;
}

// Tells whether the bid was still awaiting work, so a repeated call returns false. Notifying
// before the change is fine, because waiters cannot recheck until the mutex is released.
bool Trade::endAwaitingWork() {
  std::lock_guard lock(mutex_);
  condition_.notify_all();
  return std::exchange(state_.awaitingWork, false);
}

base::Result<void> Trade::awaitTransmissionToken(const base::Context& ctx) {
  // The flag is set before the checkout, so a second call fails here instead of taking another
  // token. It therefore also reads true while the first call is still waiting for its token.
  bool was = execSync([](State& s) { return std::exchange(s.transmitting, true); });
  if (was) return base::fail(base::Error::make("Was already transmitting"));
  if (auto r = manager_->checkoutToken(ctx, kTransmissionPool, manager_->NumTransmittingBids()); !r) {
    // Without this reset, returnTransmissionToken would give back a token that was never taken.
    execSync([](State& s) { s.transmitting = false; });
    return r;
  }
  return base::ok();
}

void Trade::returnTransmissionToken() {
  // Clearing the flag in the same step as reading it lets repeated calls return the token just
  // once.
  bool was = execSync([](State& s) { return std::exchange(s.transmitting, false); });
  if (was) manager_->returnToken(kTransmissionPool);
}

bool Trade::transmitting() const {
  std::lock_guard lock(mutex_);
  return state_.transmitting;
}

void Trade::holdWork(oxel::FilePtr work) {
  execSync([&](State& s) { s.workFile = std::move(work); });
}

void Trade::holdFile(oxel::FilePtr file) {
  execSync([&](State& s) { s.files.push_back(std::move(file)); });
}

void Trade::holdResult(oxel::FilePtr result) {
  execSync([&](State& s) {
    // The key is read before the move, which leaves result empty.
    s.resultKey = result->Key();
    s.files.push_back(std::move(result));
  });
}

void Trade::recordProgress(int64_t bytesToTransfer, int64_t bytesTransferred) {
  execSync([&](State& s) {
    s.progressRecorded = true;
    s.bytesToTransfer = bytesToTransfer;
    s.bytesTransferred = bytesTransferred;
  });
}

void Trade::end(const base::Error& error) {
  std::shared_ptr<LocalHandoff> handoff = execSync([&](State& s) {
    // An empty error keeps an earlier lastError, and the end time is set only while the bid is
    // alive, so the first end fixes it.
    if (error) s.lastError = error;
    if (s.alive) s.ended = base::Time::now();
    s.alive = false;
    return s.localMatch;
  });
  if (handoff) handoff->end(bidType_);
}

ActivityState Trade::report() const {
  std::lock_guard lock(mutex_);
  const State& t = state_;
  ActivityState s;
  s.Type = bidTypeText(bidType_);
  s.Article = article_;
  s.Alive = t.alive;
  s.Accepted = localOnly_ || !t.awaitingClearance;
  s.Amount = t.tx ? t.tx->Price : t.price;
  s.BidId = t.bidId;
  s.TxId = t.txId;
  s.Info = t.lastError ? t.lastError.message() : std::string();
  // The transaction takes precedence over the bid, and the bid over a local match; with none of
  // them Phase stays unset.
  if (t.tx) {
    s.Phase = common::fenwox::String(t.tx->Phase);
  } else if (t.bid) {
    s.Phase = common::fenwox::String(t.bid->State);
  } else if (t.localMatch) {
    s.Phase = fmt::format("LOCAL (#{})", t.localMatch->counterpartOf(bidType_));
  }
  s.BytesTotal = t.workFile ? t.workFile->Size() : t.disposedWorkSize;
  s.BytesToTransfer = t.bytesToTransfer;
  s.BytesTransferred = t.bytesTransferred;
  s.Started = base::formatRFC3339(started_);
  if (!t.ended.isZero()) s.Ended = base::formatRFC3339(t.ended);
  if (t.published) s.Price = t.price;
  if (t.tx) s.Fee = t.tx->Fee;
  s.TransferReported = t.progressRecorded;
  // Work of 100 bytes with 30 to transfer gives 70 held. The lower bound of 0 applies when the
  // total is smaller, as when no work file is set.
  if (t.progressRecorded) s.BytesHeld = std::max<int64_t>(0, s.BytesTotal - t.bytesToTransfer);
  if (t.resultKey) s.Result = "/file/" + t.resultKey->String();
  // A trade that only the user can clear: no mandate covers it yet.
  if (waitsForClearance(t) && !localOnly_) {
    s.WaitingFor = fmt::format("a {} mandate for article {}", s.Type, article_.String());
  }
  return s;
}

void Trade::Dispose() {
  manager_->unregister(key_);
  // The handles are taken out under the lock, because a report may be
  // reading the work's size at this moment; they are released outside it.
  oxel::FilePtr work;
  std::vector<oxel::FilePtr> files;
  std::shared_ptr<LocalHandoff> handoff = execSync([&](State& s) {
    // Keeps the size for later reports. On a repeated call workFile is already empty, so the saved
    // size is not overwritten.
    if (s.workFile) s.disposedWorkSize = s.workFile->Size();
    work = std::move(s.workFile);
    files.swap(s.files);
    s.disposed = true;
    if (s.alive) s.ended = base::Time::now();
    s.alive = false;
    return s.localMatch;
  });
  if (handoff) handoff->end(bidType_);
  if (work) work->Dispose();
  for (auto& f : files) f->Dispose();
}

}  // namespace fenwox::client
