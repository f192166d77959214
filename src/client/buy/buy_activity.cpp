#include "client/buy/buy_activity.h"

#include <fmt/format.h>

#include "base/task.h"
#include "client/buy/buy_remote.h"
#include "client/engine/activity_manager.h"
#include "client/engine/guarded.h"
#include "client/engine/node_metrics.h"

namespace fenwox::client {

base::Error explainBuyEnd(const base::Error& err, const base::Context& ctx) {
  base::Error reason;
  if (err.is(ErrInterrupted) && ctx.cancelled()) {
    base::Error why = ctx.err();
    if (why.is(ErrProgramGaveUp) || why.is(ErrNodeStopping)) reason = why;
  } else if (err.is(ErrBidExpired)) {
    reason = ErrBidExpiredUnmatched;
  }
  if (!reason) return err;
  return base::Error::wrapping(fmt::format("{}. {}", reason.message(), err.message()), err);
}

ActivityState BuyActivity::GetState() const {
  ActivityState s = trade_.report();
  progress_.fill(s);
  return s;
}

base::Result<oxel::FilePtr> BuyActivity::PerformBuy(const base::Context& ctx, const base::Logger& log, oxel::File& work) {
  log.Print("Buy started");
  // An exception is a failure like any other: the buy still ends here.
  base::Result<oxel::FilePtr> r = guarded([&]() -> base::Result<oxel::FilePtr> {
    // The trade keeps a handle for its report (the work's size) until its end.
    trade_.holdWork(work.Duplicate());
    // A buy that awaited its work is matched and cleared only now that the
    // work is complete, so that no sell waits for a slow upload.
    trade_.manager().startClearance(trade_.key(), pendingPrice_);
    auto result = doPerformBuy(ctx, log, work);
    if (result) trade_.holdResult((*result)->Duplicate());
    return result;
  });
  if (!r) r = base::fail(explainBuyEnd(r.error(), ctx));
  trade_.end(r ? base::Error() : r.error());
  log.Print("Buy finished");
  return r;
}

base::Result<oxel::FilePtr> BuyActivity::doPerformBuy(const base::Context& ctx, const base::Logger& log,
                                                      oxel::File& work) {
  if (auto r = trade_.awaitClearance(ctx, log); !r) return base::fail(r.error());
  if (auto sell = trade_.localMatch()) {
    return countTrade(BidType::BUY, TradeMode::local, [&] { return doLocalBuy(ctx, log, work, sell); });
  }
  return countTrade(BidType::BUY, TradeMode::remote, [&] { return doRemoteBuy(ctx, log, work); });
}

base::Result<oxel::FilePtr> BuyActivity::doLocalBuy(const base::Context& ctx, const base::Logger&, oxel::File& work,
                                                    const std::shared_ptr<LocalHandoff>& sell) {
  sell->putWork(work.Duplicate());
  auto result = sell->takeResult(ctx);
  if (!result) {
    if (result.error().is(ErrInterrupted)) {
      return base::fail(base::wrap("Error waiting for local sell to complete: {}", result.error()));
    }
    return base::fail(base::errorf("Sell didn't produce a result: #{}", sell->sellKey));
  }
  return std::move(*result);
}

base::Result<oxel::FilePtr> BuyActivity::doRemoteBuy(const base::Context& ctx, const base::Logger& log,
                                                     oxel::File& work) {
  std::unique_ptr<TransactionPoller> poller;
  auto result = buyRemotely(trade_, ctx, log, work, poller,
                            [this](int64_t total, int64_t held) { progress_.recordChunks(total, held); });
  // The task holds the buy, and with it the trade, until it ends; the
  // poller goes on following the transaction into the acceptance.
  if (result) {
    std::shared_ptr<TransactionPoller> polling = std::move(poller);
    base::spawn("finish buy", [self = shared_from_this(), log, polling]() mutable {
      finishRemoteBuy(self->trade_, log, std::move(polling));
    }).detach();
  }
  return result;
}

}  // namespace fenwox::client
