// BuyActivity: one buy, from the work a local program hands in to the result
// the node holds for it. After clearance (a price given with the request, a
// BUY mandate, or a local match) it takes the result of a sell of this node
// (local match) or trades through the market service.
//
// Owned by shared pointers (its creator and the activity manager). PerformBuy
// runs in the task of the buy request; everything it shares with other tasks
// sits in its Trade, under the trade's lock, and what it exchanges with a
// local sell passes through the pair's LocalHandoff. A remote buy runs
// finishRemoteBuy in a task of its own after PerformBuy has returned; that task
// holds a shared pointer on the buy, so a buy must be owned by one (NewBuy
// makes it so).
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "client/engine/activity.h"
#include "client/engine/activity_progress.h"
#include "client/engine/trade.h"
#include "oxel/storage.h"

namespace fenwox::client {

// A buy cleared for the market service by a node without a key pair.
inline const base::Error ErrNoIdentity = base::Error::sentinel("A remote buy needs the node's identity");

// The reasons a buy's context is cancelled with by whoever runs it for a
// program (the buy endpoint): the buy's error then says why its waits ended.
inline const base::Error ErrProgramGaveUp =
    base::Error::sentinel("The program gave up waiting: it closed its request before the buy was done");
inline const base::Error ErrNodeStopping =
    base::Error::sentinel("The node is stopping: the buy was ended before it was done");
// What a buy whose bid found no seller ends with, in front of the engine's error.
inline const base::Error ErrBidExpiredUnmatched =
    base::Error::sentinel("The bid expired unmatched: no seller took it before the market retired it");

// The error a buy ends with, as its program and its row show it: an
// interrupted wait whose context names one of the reasons above, or an
// expired bid, says so in front of `err`'s text (err stays the cause, so
// `is` still finds ErrInterrupted or ErrBidExpired); any other error is
// `err` unchanged.
base::Error explainBuyEnd(const base::Error& err, const base::Context& ctx);

class BuyActivity : public Activity, public std::enable_shared_from_this<BuyActivity> {
 public:
  // `pendingPrice`: the price to publish at once the work is there, for a
  // buy created awaiting its work (Init::awaitingWork).
  explicit BuyActivity(Trade::Init init, std::optional<Money> pendingPrice = std::nullopt)
      : trade_(std::move(init)), pendingPrice_(std::move(pendingPrice)) {}

  ActivityKey GetKey() const override { return trade_.key(); }
  // The trade's report with the transfer's chunk counts and progress text.
  ActivityState GetState() const override;
  Trade& GetTrade() override { return trade_; }
  bool Publish(const Money& price) override { return trade_.Publish(price); }

  // Runs the whole buy on `work` (a duplicate is kept) and returns a new
  // handle on the result, which the caller disposes. A buy that awaited its
  // work starts its clearance here (local match, mandates, its price).
  // Cancelling `ctx` interrupts the waits for clearance, tokens, the bid's
  // match and a local sell. Every failure, an exception included, ends the
  // buy with an error (explainBuyEnd).
  base::Result<oxel::FilePtr> PerformBuy(const base::Context& ctx, const base::Logger& log, oxel::File& work);

  // Unregisters the buy and releases its files.
  void Dispose() { trade_.Dispose(); }

 private:
  // Clearance, then the local or the remote buy of `work`; the result.
  base::Result<oxel::FilePtr> doPerformBuy(const base::Context& ctx, const base::Logger& log, oxel::File& work);
  // Hands the work to the matched sell and takes its result.
  base::Result<oxel::FilePtr> doLocalBuy(const base::Context& ctx, const base::Logger& log, oxel::File& work,
                                         const std::shared_ptr<LocalHandoff>& sell);
  // The buy through the market service (buy_remote.h): bid, transaction,
  // the conversation with the seller, the key from the transaction, the
  // decrypted result; then the acceptance of the result in the background.
  base::Result<oxel::FilePtr> doRemoteBuy(const base::Context& ctx, const base::Logger& log, oxel::File& work);

  Trade trade_;
  const std::optional<Money> pendingPrice_;  // read by PerformBuy only
  ActivityProgress progress_;  // the chunked transfer's counts
};

}  // namespace fenwox::client
