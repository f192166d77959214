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
  return true;
}

std::chrono::milliseconds pollPause(int n) { return std::min(std::chrono::milliseconds(500) * n, kMaxPollPause); }

base::Result<void> Trade::beginRemoteTrade(const base::Context& ctx, const base::Logger& log) {
  const std::string pool = fmt::format("unmatched-{}-{}", bidTypeText(bidType_), article_.String());
  if (auto r = manager_->checkoutToken(ctx, pool, manager_->NumUnmatchedBids()); !r) return r;
  base::ScopeGuard returnUnmatched([&] { manager_->returnToken(pool); });
  if (bidType_ == BidType::BUY) {
    if (auto r = awaitTransmissionToken(ctx); !r) return r;
  }
  if (auto r = awaitBid(); !r) return base::fail(base::wrap("Error awaiting bid: {}", r.error()));
  log.Printf("Got bid id: {}", execSync([](const State& s) { return s.bidId; }));
  if (auto r = awaitTransaction(ctx, log); !r) {
    return base::fail(base::wrap("Error awaiting transaction: {}", r.error()));
  }
  std::string txId = execSync([](const State& s) { return s.txId; });
  log.Printf("Got transaction id: {}", txId);
  auto fetched = common::protocol::FetchTx(txId, "");
  if (!fetched) return base::fail(fetched.error());
  if (!fetched->value) return base::fail(base::errorf("Error fetching transaction: no transaction in the reply"));
  execSync([&](State& s) {
    s.tx = std::move(*fetched->value);
    s.txETag = std::move(fetched->etag);
  });
  return base::ok();
}

base::Result<void> Trade::awaitBid() {
  common::fenwox::RawBid raw;
  raw.Type = bidType_;
  raw.Article = article_;
  raw.Price = execSync([](const State& s) { return s.price; });
  std::lock_guard placing(bidPlacementLock);
  auto id = common::protocol::PlaceBid(raw, *identity_);
  if (!id) return base::fail(id.error());
  execSync([&](State& s) { s.bidId = std::move(*id); });
  return base::ok();
}

base::Result<void> Trade::awaitTransaction(const base::Context& ctx, const base::Logger& log) {
  const std::string bidId = execSync([](const State& s) { return s.bidId; });
  std::string lastETag;
  for (int n = 1;; ++n) {
    auto fetched = common::protocol::FetchBid(bidId, lastETag);
    if (!fetched) return base::fail(base::wrap("Error in FetchBid awaiting transaction: {}", fetched.error()));
    if (fetched->value) {
      const Bid& bid = *fetched->value;
      log.Printf("Bid: {} ETag: {} lastETag: {}", common::fenwox::Repr(bid), fetched->etag, lastETag);
      execSync([&](State& s) { s.bid = bid; });
      if (bid.State == BidState::MATCHED) break;
      if (bid.State == BidState::EXPIRED) return base::fail(ErrBidExpired);
      lastETag = fetched->etag;
    }
    if (!ctx.sleepFor(pollPause(n))) return base::fail(ErrInterrupted);
  }
  // The market names the transaction in every matched bid.
  execSync([](State& s) { s.txId = s.bid->Transaction.value_or(""); });
  return base::ok();
}

void Trade::pollTransaction(const base::Logger& log, const base::Signal& stop) {
  const std::string txId = execSync([](const State& s) { return s.txId; });
  for (int n = 1;; ++n) {
    if (stop.fired()) {
      log.Print("Aborting transaction polling while transaction active");
      break;
    }
    auto fetched = common::protocol::FetchTx(txId, "");
    if (!fetched) {
      log.Printf("Error polling transaction: {}", fetched.error().message());
    } else if (fetched->value) {
      bool over = false;
      execSync([&](State&) {
        over = fetched->value->State != TxState::ACTIVE;
        storeIfChangedLocked(std::move(*fetched->value), std::move(fetched->etag), log);
      });
      if (over) {
        log.Print("Transaction has expired.");
        stop.wait();
        break;
      }
    }
    // The stop signal ends the pause at once: a trade that is done with the
    // transaction does not wait out a long back-off.
    if (stop.waitFor(pollPause(n))) {
      log.Print("Aborting transaction polling while transaction active");
      break;
    }
  }
  log.Print("Transaction polling has stopped");
}

base::Result<void> Trade::updateTransaction(const base::Logger& log) {
  const std::string txId = execSync([](const State& s) { return s.txId; });
  for (int left = 3; left > 0;) {
    --left;
    auto fetched = common::protocol::FetchTx(txId, "");
    if (!fetched) {
      log.Printf("Error updating transaction: {} (attempts left: {})", fetched.error().message(), left);
      if (left == 0) return base::fail(fetched.error());
      std::this_thread::sleep_for(std::chrono::seconds(5));
      continue;
    }
    if (!fetched->value) continue;
    bool over = execSync([&](State&) {
      bool o = fetched->value->State != TxState::ACTIVE;
      storeIfChangedLocked(std::move(*fetched->value), std::move(fetched->etag), log);
      return o;
    });
    if (over) return base::ok();
  }
  return base::ok();
}

base::Result<void> Trade::sendTxMessage(const base::Logger& log, const common::fenwox::TxArguments& arguments) {
  const std::string txId = execSync([](const State& s) { return s.txId; });
  common::fenwox::TxArguments sent = arguments;  // SendTxMessage adds the txid
  auto r = common::protocol::SendTxMessage(txId, *identity_, sent);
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
  if (auto r = updateTransaction(log); !r) return r;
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
