// SellActivity: one sell of a registered worker's work. After clearance (a
// SELL mandate or a local match) it takes the work of a buy of this node
// (local match), pushes it to the worker and stores the result, or trades
// through the market service.
//
// Owned by shared pointers (the worker's offer loop and the activity
// manager). PerformSell runs in the worker's offer loop (executeSell); what
// it shares with other tasks sits in its Trade, under the trade's lock, and
// what it exchanges with a local buy passes through the pair's LocalHandoff.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "client/activity.h"
#include "client/trade.h"
#include "client/worker.h"

namespace fenwox::client {

namespace receiveman {
class ReceiveManager;
}

class SellActivity : public Activity {
 public:
  SellActivity(Trade::Init init, std::shared_ptr<Worker> worker) : trade_(std::move(init)), worker_(std::move(worker)) {}

  ActivityKey GetKey() const override { return trade_.key(); }
  ActivityState GetState() const override { return trade_.GetState(); }
  Trade& GetTrade() override { return trade_; }
  bool Publish(const Money& price) override { return trade_.Publish(price); }

  // Runs the whole sell. `ctx` is cancelled when the worker is unregistered.
  base::Result<void> PerformSell(const base::Context& ctx, const base::Logger& log,
                                 receiveman::ReceiveManager* receiveManager);

  // Unregisters the sell and releases its files.
  void Dispose() { trade_.Dispose(); }

  const std::shared_ptr<Worker>& worker() const { return worker_; }

 private:
  base::Result<void> doPerformSell(const base::Context& ctx, const base::Logger& log,
                                   receiveman::ReceiveManager* receiveManager);
  // Takes the matched buy's work, pushes it to the worker and hands the result back.
  base::Result<void> doLocalSell(const base::Context& ctx, const base::Logger& log,
                                 const std::shared_ptr<LocalHandoff>& buy);
  // The sell through the market service.
  base::Result<void> doRemoteSell(const base::Context& ctx, const base::Logger& log,
                                  receiveman::ReceiveManager* receiveManager);

  Trade trade_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace fenwox::client
