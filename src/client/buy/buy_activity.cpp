#include "client/buy/buy_activity.h"

#include "client/engine/activity_manager.h"
#include "client/engine/guarded.h"
#include "client/engine/node_metrics.h"

namespace fenwox::client {

base::Result<oxel::FilePtr> BuyActivity::PerformBuy(const base::Context& ctx, const base::Logger& log, oxel::File& work) {
  log.Print("Buy started");
  // An exception is a failure like any other: the buy still ends here.
  base::Result<void> r = guarded([&] {
    oxel::FilePtr own = work.Duplicate();
    trade_.execSync([&](Trade::State& s) { s.workFile = std::move(own); });
    // A buy that awaited its work is matched and cleared only now that the
    // work is complete, so that no sell waits for a slow upload.
    trade_.manager().startClearance(trade_.key(), pendingPrice_);
    return doPerformBuy(ctx, log);
  });
  oxel::FilePtr result;
  if (r) {
    result = trade_.execSync([](Trade::State& s) { return s.resultFile ? s.resultFile->Duplicate() : nullptr; });
  }
  trade_.end(r ? base::Error() : r.error());
  log.Print("Buy finished");
  if (!r) return base::fail(r.error());
  return result;
}

base::Result<void> BuyActivity::doPerformBuy(const base::Context& ctx, const base::Logger& log) {
  if (auto r = trade_.awaitClearance(ctx, log); !r) return r;
  if (auto sell = trade_.localMatch()) {
    return countTrade(BidType::BUY, TradeMode::local, [&] { return doLocalBuy(ctx, log, sell); });
  }
  return countTrade(BidType::BUY, TradeMode::remote, [&] { return doRemoteBuy(ctx, log); });
}

base::Result<void> BuyActivity::doLocalBuy(const base::Context& ctx, const base::Logger&,
                                           const std::shared_ptr<LocalHandoff>& sell) {
  sell->putWork(trade_.execSync([](Trade::State& s) { return s.workFile->Duplicate(); }));
  auto result = sell->takeResult(ctx);
  if (!result) {
    if (result.error().is(ErrInterrupted)) {
      return base::fail(base::wrap("Error waiting for local sell to complete: {}", result.error()));
    }
    return base::fail(base::errorf("Sell didn't produce a result: #{}", sell->sellKey));
  }
  trade_.execSync([&](Trade::State& s) { s.resultFile = std::move(*result); });
  return base::ok();
}

}  // namespace fenwox::client
