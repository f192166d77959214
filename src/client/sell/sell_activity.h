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
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "client/engine/activity.h"
#include "client/engine/activity_progress.h"
#include "client/engine/trade.h"
#include "client/sell/work_handler.h"
#include "client/sell/work_receiver_factory.h"
#include "client/sell/worker.h"

namespace fenwox::client {

// The body of the push of `work` to a worker: from memory when small,
// streamed from the store otherwise.
base::Result<net::RequestBody> pushBody(oxel::File& work);

class SellActivity : public Activity, public WorkHandler, public std::enable_shared_from_this<SellActivity> {
 public:
  SellActivity(Trade::Init init, std::shared_ptr<Worker> worker) : trade_(std::move(init)), worker_(std::move(worker)) {}

  ActivityKey GetKey() const override { return trade_.key(); }
  // The trade's report with what the receiver received and the progress text.
  ActivityState GetState() const override;
  Trade& GetTrade() override { return trade_; }
  bool Publish(const Money& price) override { return trade_.Publish(price); }

  // Runs the whole sell. `ctx` is cancelled when the worker is unregistered;
  // a remote sell consults it only until its bid is matched. A remote sell
  // opens its endpoint through `newReceiver` (none: remote sells fail).
  base::Result<void> PerformSell(const base::Context& ctx, const base::Logger& log,
                                 const WorkReceiverFactory& newReceiver);

  // The buyer's hashes as the transaction shows them when a wait ends, and
  // whether it was still active then.
  struct BuyerHashes {
    bool active = false;
    std::optional<Thash> workHash, workSecretHash;
  };

  // The receiver's calls (sell_remote.cpp), from its request tasks. HandleWork
  // waits for TRANSMITTING, checks the work against the transaction's work
  // hash and work secret hash, publishes the buyer's secret and pushes the
  // work to the worker (rejecting the work if that fails); HandleReceipt
  // checks the buyer's signature and releases the result key;
  // CheckBuyerSecret waits until the transaction shows the buyer's hashes and
  // checks the secret against them.
  base::Result<void> CheckBuyerSecret(const base::Logger& log, const Thash& buyerSecret) override;
  base::Result<void> HandleReceipt(const base::Logger& log, const std::string& encResultHash,
                                   const std::string& encResultHashSig) override;
  base::Result<std::unique_ptr<base::ReadCloser>> HandleWork(const base::Logger& log, oxel::File& work,
                                                             const Thash& buyerSecret) override;
  void ReportReceived(const ReceiveProgress& progress) override { progress_.recordReceived(progress); }

  // Unregisters the sell and releases its files.
  void Dispose() { trade_.Dispose(); }

  const std::shared_ptr<Worker>& worker() const { return worker_; }

 private:
  base::Result<void> doPerformSell(const base::Context& ctx, const base::Logger& log,
                                   const WorkReceiverFactory& newReceiver);
  // Takes the matched buy's work, pushes it to the worker and hands the result back.
  base::Result<void> doLocalSell(const base::Context& ctx, const base::Logger& log,
                                 const std::shared_ptr<LocalHandoff>& buy);
  // The sell through the market service.
  base::Result<void> doRemoteSell(const base::Context& ctx, const base::Logger& log,
                                  const WorkReceiverFactory& newReceiver);
  // Waits until the transaction is TRANSMITTING or over, logging every
  // version looked at; the hashes it shows then.
  BuyerHashes awaitTransmitting(const base::Logger& log) const;
  // Waits until the transaction shows both of the buyer's hashes, is over,
  // or the sell has ended; the hashes it shows then (none if it never did).
  BuyerHashes awaitBuyerHashes() const;
  // Pushes the work to the worker while the transaction is active.
  base::Result<std::unique_ptr<base::ReadCloser>> dispatchWork(const base::Logger& log, oxel::File& work);

  Trade trade_;
  std::shared_ptr<Worker> worker_;
  ActivityProgress progress_;  // what the receiver received of the work
};

}  // namespace fenwox::client
