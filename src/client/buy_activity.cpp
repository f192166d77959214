#include "client/buy_activity.h"

#include "base/scope_guard.h"
#include "client/activity_manager.h"
#include "client/guarded.h"

namespace fenwox::client {

base::Result<oxel::FilePtr> BuyActivity::PerformBuy(const base::Context& ctx, const base::Logger& log, oxel::File& work) {
  log.Print("Buy started");
  // An exception is a failure like any other: the buy still ends here.
  base::Result<void> r = guarded([&] {
    trade_.execSync([&] { trade_.workFile = work.Duplicate(); });
    // A buy that awaited its work is matched and cleared only now that the
    // work is complete, so that no sell waits for a slow upload.
    trade_.manager->startClearance(trade_.key, pendingPrice_);
    return doPerformBuy(ctx, log);
  });
  oxel::FilePtr result;
  trade_.execSync([&] {
    if (!r) {
      trade_.lastError = r.error();
    } else if (trade_.resultFile) {
      result = trade_.resultFile->Duplicate();
    }
    trade_.alive = false;
  });
  log.Print("Buy finished");
  if (!r) return base::fail(r.error());
  return result;
}

base::Result<void> BuyActivity::doPerformBuy(const base::Context& ctx, const base::Logger& log) {
  if (auto r = trade_.awaitClearance(ctx, log); !r) return r;
  bool local = trade_.execSync([&] { return trade_.hasLocalMatch; });
  if (local) return doLocalBuy(ctx, log);
  return base::fail(ErrRemoteTradingUnavailable);
}

base::Result<void> BuyActivity::doLocalBuy(const base::Context& ctx, const base::Logger&) {
  ActivityKey sellKey;
  std::shared_ptr<Trade> sell = trade_.execSync([&] {
    sellKey = trade_.localMatchKey;
    return trade_.counterpart();
  });
  if (!sell) return base::fail(base::errorf("Sell didn't produce a result: #{}", sellKey));
  oxel::FilePtr result;
  auto waited = sell->interruptibleWaitWhile(ctx, [&] {
    if (sell->resultFile) {
      if (!result) result = sell->resultFile->Duplicate();
      return false;
    }
    return sell->alive && !sell->disposed;
  });
  if (!waited) return base::fail(base::wrap("Error waiting for local sell to complete: {}", waited.error()));
  if (!result) return base::fail(base::errorf("Sell didn't produce a result: #{}", sellKey));
  trade_.execSync([&] { trade_.resultFile = std::move(result); });
  return base::ok();
}

}  // namespace fenwox::client
