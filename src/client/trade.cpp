/*
 * Carries a trade through clearance, transmission and disposal by changing its flags under its one
 * lock and waking the waiters. A task parked in awaitClearance goes on once awaitingClearance
 * turns false, as Publish makes it. Calls into the manager happen with the trade's lock released,
 * which the lock order demands. GetState takes its whole report in a single hold of that lock.
 */
#include "client/trade.h"

#include <utility>

#include <fmt/format.h>

#include "client/activity_manager.h"

namespace fenwox::client {

std::string bidTypeText(BidType t) { return common::fenwox::String(t); }

Trade::Trade(Init init)
    : manager(init.manager),
      key(init.key),
      bidType(init.bidType),
      article(std::move(init.article)),
      localOnly(init.localOnly),
      identity(std::move(init.identity)),
      started(init.now),
      lastUpdate(init.now),
      awaitingWork(init.awaitingWork) {}

base::Result<void> Trade::awaitClearance(const base::Context& ctx, const base::Logger& log) {
  log.Print("Awaiting clearance");
  if (auto r = interruptibleWaitWhile(ctx, [&] { return awaitingClearance; }); !r) {
    return base::fail(base::wrap("Error awaiting clearance: {}", r.error()));
  }
  // Copied out in one hold of the lock, so that the log line shows values that belong together and
  // is written without the lock.
  bool wasPublished;
  Money gotPrice;
  ActivityKey matchKey;
  {
    std::lock_guard lock(mutex_);
    wasPublished = published;
    gotPrice = price;
    matchKey = localMatchKey;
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
  return alive && !disposed && awaitingClearance && !awaitingWork;
}

bool Trade::Publish(const Money& p) {
  std::lock_guard lock(mutex_);
  // Test and change share one hold of the lock, so of two concurrent calls one wins and the other
  // finds awaitingClearance already false.
  if (localOnly || !alive || disposed || !awaitingClearance || awaitingWork) return false;
  price = p;
  published = true;
  awaitingClearance = false;
  condition_.notify_all();
  return true;
}

base::Result<void> Trade::awaitTransmissionToken(const base::Context& ctx) {
  bool was;
  {
    std::lock_guard lock(mutex_);
    // The exchange claims the flag before the wait for a token, so a second caller fails at once
    // instead of taking another token.
    was = std::exchange(transmitting, true);
  }
  if (was) return base::fail(base::Error::make("Was already transmitting"));
  if (auto r = manager->checkoutToken(ctx, kTransmissionPool, manager->NumTransmittingBids()); !r) {
    // Undoes the claim, or the next attempt would be told that it was already transmitting.
    execSync([&] { transmitting = false; });
    return r;
  }
  return base::ok();
}

void Trade::returnTransmissionToken() {
  bool was;
  {
    std::lock_guard lock(mutex_);
    was = std::exchange(transmitting, false);
    condition_.notify_all();
  }
  // The old flag value decides, so repeated calls give back one token.
  if (was) manager->returnToken(kTransmissionPool);
}

ActivityState Trade::GetState() const {
  std::lock_guard lock(mutex_);
  ActivityState s;
  s.Type = bidTypeText(bidType);
  s.Article = article;
  s.Alive = alive;
  s.Accepted = localOnly || !awaitingClearance;
  // A fetched transaction's price takes precedence over the price set at clearance. The phase
  // below follows a similar order: transaction, then bid, then local match.
  s.Amount = tx ? tx->Price : price;
  s.BidId = bidId;
  s.TxId = txId;
  s.Info = lastError ? lastError.message() : std::string();
  if (tx) {
    s.Phase = common::fenwox::String(tx->Phase);
  } else if (bid) {
    s.Phase = common::fenwox::String(bid->State);
  } else if (hasLocalMatch) {
    s.Phase = fmt::format("LOCAL (#{})", localMatchKey);
  }
  s.BytesTotal = workFile ? workFile->Size() : disposedWorkSize_;
  s.BytesToTransfer = bytesToTransfer;
  s.BytesTransferred = bytesTransferred;
  return s;
}

void Trade::Dispose() {
  manager->unregister(key);
  // The handles are taken out under the lock, because a counterpart may be
  // duplicating one of them at this moment; they are released outside it.
  oxel::FilePtr work, result, encResult;
  {
    std::lock_guard lock(mutex_);
    // Must precede the move below, which empties workFile. GetState then still reports the size as
    // BytesTotal.
    if (workFile) disposedWorkSize_ = workFile->Size();
    work = std::move(workFile);
    result = std::move(resultFile);
    encResult = std::move(encResultFile);
    disposed = true;
    alive = false;
    condition_.notify_all();
  }
  if (work) work->Dispose();
  if (result) result->Dispose();
  if (encResult) encResult->Dispose();
}

}  // namespace fenwox::client
