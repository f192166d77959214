// The remote part of a trade: the bid, its match, and following the
// transaction through the market service (see trade.h).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/scope_guard.h"
#include "client/engine/activity_manager.h"
#include "client/engine/trade.h"
#include "common/fenwox/tx_rules.h"
#include "common/protocol/market.h"
#include "common/protocol/request.h"
#include "common/protocol/service.h"

namespace fenwox::client {

using common::fenwox::Bid;
using common::fenwox::BidState;
using common::fenwox::Transaction;
using common::fenwox::TxPhase;
using common::fenwox::TxState;

namespace {

// At most one bid of the whole node is being placed at any moment, so that
// the market sees a node's bids in the order it decided on them.
std::mutex bidPlacementLock;

}  // namespace

bool Trade::storeIfChangedLocked(Transaction tx, std::string etag, const base::Logger& log) {
  State& s = state_;
  if (etag == s.txETag && s.tx) return false;
  // Two fetches under way at once (the poller's first one crossing the
  // refresh after the buyer's establish message) can be answered out of
  // order: an older version must not put back a phase the market has left.
  // The market counts every change in Revision.
  if (s.tx && tx.Revision < s.tx->Revision) return false;
  bool over = tx.State != TxState::ACTIVE;
  log.Printf("Tx change detected: phase={}, expired={}", common::fenwox::String(tx.Phase), over);
  s.tx = std::move(tx);
  s.txETag = std::move(etag);
  ++s.txChanges;
  return true;
}

void Trade::wantFreshTransaction() {
  execSync([](State& s) { ++s.refreshWanted; });
}

bool Trade::pausePolling(const base::Signal& stop, std::chrono::milliseconds pause, uint64_t wanted) const {
  std::unique_lock lock(mutex_);
  condition_.wait_for(lock, stop.token(), pause, [&] { return state_.refreshWanted != wanted; });
  return stop.fired();
}

uint64_t Trade::transactionChanges() const {
  return inspect([](const State& s) { return s.txChanges; });
}

uint64_t Trade::awaitTransactionChange(uint64_t seen, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  condition_.wait(lock, stop, [&] { return state_.txChanges != seen; });
  return state_.txChanges;
}

std::chrono::milliseconds pollPause(int n) { return std::min(std::chrono::milliseconds(500) * n, kMaxPollPause); }

base::Result<void> Trade::beginRemoteTrade(const base::Context& ctx, const base::Logger& log) {
  const std::string pool = fmt::format("unmatched-{}-{}", bidTypeText(bidType_), article_.String());
  if (auto r = manager_->checkoutToken(ctx, pool, manager_->NumUnmatchedBids()); !r) return r;
  base::ScopeGuard returnUnmatched([&] { manager_->returnToken(pool); });
  if (bidType_ == BidType::BUY) {
    if (auto r = awaitTransmissionToken(ctx); !r) return r;
  }
  auto placedETag = awaitBid();
  if (!placedETag) return base::fail(base::wrap("Error awaiting bid: {}", placedETag.error()));
  log.Printf("Got bid id: {}", execSync([](const State& s) { return s.bidId; }));
  if (auto r = awaitTransaction(ctx, log, std::move(*placedETag)); !r) {
    return base::fail(base::wrap("Error awaiting transaction: {}", r.error()));
  }
  std::string txId = execSync([](const State& s) { return s.txId; });
  log.Printf("Got transaction id: {}", txId);
  auto fetched = common::protocol::FetchTx(txId, "", {.wait = common::protocol::heldPollWait, .context = ctx});
  if (!fetched) return base::fail(fetched.error());
  if (!fetched->value) return base::fail(base::errorf("Error fetching transaction: no transaction in the reply"));
  execSync([&](State& s) {
    s.tx = std::move(*fetched->value);
    s.txETag = std::move(fetched->etag);
    ++s.txChanges;
  });
  return base::ok();
}

base::Result<std::string> Trade::awaitBid() {
  common::fenwox::RawBid raw;
  raw.Type = bidType_;
  raw.Article = article_;
  raw.Price = execSync([](const State& s) { return s.price; });
  std::lock_guard placing(bidPlacementLock);
  auto placed = common::protocol::PlaceBid(raw, *identity_);
  if (!placed) return base::fail(placed.error());
  execSync([&](State& s) { s.bidId = std::move(placed->id); });
  return std::move(placed->etag);
}

base::Result<void> Trade::awaitTransaction(const base::Context& ctx, const base::Logger& log, std::string placedETag) {
  const std::string bidId = execSync([](const State& s) { return s.bidId; });
  // The tag the market gave with its answer to the bid names the unmatched
  // bid's version: even the first poll asks for its change and is held.
  std::string lastETag = std::move(placedETag);
  if (!lastETag.empty()) {
    // The market gives that tag to a PLACED bid only; the report shows the
    // state until the first version the poll brings replaces this one.
    log.Printf("Bid placed unmatched, ETag: {}", lastETag);
    execSync([&](State& s) {
      Bid placed;
      placed.Type = bidType_;
      placed.State = BidState::PLACED;
      placed.Article = article_;
      placed.Price = s.price;
      s.bid = std::move(placed);
    });
  }
  for (int n = 1;;) {
    // Only a poll that names a version can be held.
    const bool askedForChange = !lastETag.empty();
    // Cancelling the context cuts a poll the market holds.
    auto fetched = common::protocol::FetchBid(bidId, lastETag, {.wait = common::protocol::heldPollWait, .context = ctx});
    if (!fetched) {
      if (ctx.cancelled()) return base::fail(ErrInterrupted);
      return base::fail(base::wrap("Error in FetchBid awaiting transaction: {}", fetched.error()));
    }
    if (fetched->value) {
      const Bid& bid = *fetched->value;
      log.Printf("Bid: {} ETag: {} lastETag: {}", common::fenwox::Repr(bid), fetched->etag, lastETag);
      execSync([&](State& s) { s.bid = bid; });
      if (bid.State == BidState::MATCHED) break;
      if (bid.State == BidState::EXPIRED) return base::fail(ErrBidExpired);
      lastETag = fetched->etag;
    }
    // A market that held the poll answered on a change or at the end of its
    // wait: asking again at once costs one request per change or wait.
    if (fetched->held) continue;
    // The first poll brought the version a held poll needs: ask for its
    // change at once (a market that does not hold answers that one at once,
    // and the pauses start after it).
    if (!askedForChange && !lastETag.empty()) continue;
    if (!ctx.sleepFor(pollPause(n++))) return base::fail(ErrInterrupted);
  }
  // The market names the transaction in every matched bid.
  execSync([](State& s) { s.txId = s.bid->Transaction.value_or(""); });
  return base::ok();
}

void Trade::pollTransaction(const base::Logger& log, const base::Signal& stop,
                            const std::function<bool(const Transaction&)>& enough) {
  const std::string txId = execSync([](const State& s) { return s.txId; });
  // The stop cuts a poll the market holds: a trade that is done with the
  // transaction never waits out the market's wait.
  base::Context polling;
  base::StopHook cut = stop.onFire([polling] { polling.cancel(); });
  // The version held may already be the last one (a poller started again
  // after the transaction ended): a poll for a change would wait in vain.
  bool over = inspect([](const State& s) { return s.tx && s.tx->State != TxState::ACTIVE; });
  // A version the owner needs nothing after: a further poll would only be cut.
  bool done = false;
  for (int n = 1; !over;) {
    if (done) stop.wait();
    if (stop.fired()) {
      log.Print("Aborting transaction polling while transaction active");
      break;
    }
    // The poll asks for a change of the version held, which may be newer
    // than this poller's last one (a refresh after a lost answer).
    auto [etag, wanted] = inspect([](const State& s) { return std::pair(s.txETag, s.refreshWanted); });
    auto fetched = common::protocol::FetchTx(txId, etag, {.wait = common::protocol::heldPollWait, .context = polling});
    if (!fetched) {
      if (stop.fired()) {
        log.Print("Aborting transaction polling while transaction active");
        break;
      }
      log.Printf("Error polling transaction: {}", fetched.error().message());
    } else {
      if (fetched->value) {
        execSync([&](State&) {
          over = fetched->value->State != TxState::ACTIVE;
          done = enough && enough(*fetched->value);
          storeIfChangedLocked(std::move(*fetched->value), std::move(fetched->etag), log);
        });
        if (over || done) continue;
      }
      // A held poll answered on a change or at the end of the market's
      // wait: the next one goes out at once.
      if (fetched->held) continue;
    }
    // A market that does not hold polls is asked again after a pause, which
    // the stop ends at once, and a step that wants a fresh version (a
    // message sent) ends early.
    if (pausePolling(stop, pollPause(n++), wanted)) {
      log.Print("Aborting transaction polling while transaction active");
      break;
    }
  }
  if (over) {
    log.Print("Transaction has expired.");
    stop.wait();
  }
  log.Print("Transaction polling has stopped");
}

base::Result<void> Trade::updateTransaction(const base::Logger& log) {
  const std::string txId = execSync([](const State& s) { return s.txId; });
  for (int left = 3; left > 0;) {
    --left;
    // Conditional: an unchanged transaction comes back as a short 304.
    std::string etag = inspect([](const State& s) { return s.txETag; });
    auto fetched = common::protocol::FetchTx(txId, etag);
    if (!fetched) {
      log.Printf("Error updating transaction: {} (attempts left: {})", fetched.error().message(), left);
      if (left == 0) return base::fail(fetched.error());
      std::this_thread::sleep_for(std::chrono::seconds(5));
      continue;
    }
    if (fetched->value) {
      execSync([&](State&) { storeIfChangedLocked(std::move(*fetched->value), std::move(fetched->etag), log); });
    }
    return base::ok();
  }
  return base::ok();
}

base::Result<void> Trade::sendTxMessage(const base::Logger& log, const common::fenwox::TxArguments& arguments) {
  const std::string txId = execSync([](const State& s) { return s.txId; });
  common::fenwox::TxArguments sent = arguments;  // SendTxMessage adds the txid
  auto r = common::protocol::SendTxMessage(txId, *identity_, sent);
  // The message changed the transaction: a poller pausing between the polls
  // of a market that does not hold them fetches it now.
  if (r) wantFreshTransaction();
  if (r || r.error().is(common::protocol::ErrRefused)) return r;
  // The market may have applied the message and its answer got lost (an
  // answer late past the time-out, a cut connection): the transaction tells.
  log.Printf("No definite answer to the transaction message ({}); checking the transaction", r.error().message());
  if (!updateTransaction(log)) return r;
  using common::fenwox::Origin;
  const Origin from = bidType_ == BidType::BUY ? Origin::FROM_BUYER : Origin::FROM_SELLER;
  bool applied =
      inspect([&](const State& s) { return s.tx && common::fenwox::MessageTookEffect(*s.tx, from, arguments); });
  if (!applied) {
    log.Print("The transaction does not show the message applied");
    return r;
  }
  log.Print("The transaction shows the message applied");
  return base::ok();
}

base::Result<void> Trade::waitForTransactionPhase(const base::Context& ctx, const base::Logger& log, TxPhase phase,
                                                  std::initializer_list<TxPhase> allowed) {
  log.Printf("Waiting for transaction phase {}...", common::fenwox::String(phase));
  // The poller has the transaction: a held poll brings every change as it
  // happens, and a poller between the polls of a market that does not hold
  // them polls at once.
  wantFreshTransaction();
  TxPhase seen = TxPhase::ESTABLISHING;
  TxState state = TxState::ACTIVE;
  auto waited = interruptibleWaitWhile(ctx, [&](const State& s) {
    if (!s.tx) return true;  // nothing fetched yet: the poller will wake us
    seen = s.tx->Phase;
    state = s.tx->State;
    log.Printf("Phase: {} - State: {}", common::fenwox::String(seen), common::fenwox::String(state));
    if (state != TxState::ACTIVE || seen == phase) return false;
    return std::find(allowed.begin(), allowed.end(), seen) != allowed.end();
  });
  if (!waited) return waited;
  if (state != TxState::ACTIVE) return base::fail(ErrTxNoLongerActive);
  if (seen != phase) return base::fail(ErrTxUnexpectedState);
  log.Printf("Phase {} reached.", common::fenwox::String(phase));
  return base::ok();
}

std::optional<Transaction> Trade::transaction() const {
  return inspect([](const State& s) { return s.tx; });
}

std::optional<Transaction> Trade::waitForTransaction(const std::function<bool(const Transaction&)>& reached,
                                                     bool untilEnd) const {
  std::optional<Transaction> last;
  waitWhile([&](const State& s) {
    if (untilEnd && !s.alive) return false;
    if (!s.tx) return true;  // nothing fetched yet: the poller will wake us
    last = s.tx;
    bool isReached = reached(*s.tx);  // called with every version, also an ended one
    return s.tx->State == TxState::ACTIVE && !isReached;
  });
  return last;
}

void Trade::waitUntilTransactionOver() const {
  waitWhile([](const State& s) { return s.tx && s.tx->State == TxState::ACTIVE; });
}

}  // namespace fenwox::client
