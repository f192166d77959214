// The remote branch of a buy (see buy_activity.h): the bid and its
// transaction, the buyer's secret and the work's hashes published, the
// conversation with the seller, the transaction's receipt checked against
// the one the buyer gave in it (any other is rejected), the result key taken
// from the transaction, the decrypted result, and the accepting of the
// result afterwards. Each step takes what the one before made: the work and
// the secret go into the transmission, its outcome into the receipt check
// and the decryption.
//
// Thread-safety: both functions use the trade only through its operations.
// buyRemotely runs in the buy's task; finishRemoteBuy is the body of a task
// of its own, which must keep the trade alive.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "client/buy/work_transmission.h"
#include "client/engine/trade.h"
#include "client/engine/transaction_poller.h"
#include "oxel/storage.h"

namespace fenwox::client {

// Buys `work` for the cleared buy `trade` through the market service and
// the seller's work receiver; the decrypted result, a new handle the caller
// owns. The transmission token is returned on every way out. On success
// `poller` is the transaction's poller, still running for finishRemoteBuy;
// on failure the poller has stopped and `poller` stays empty. A chunked
// transfer's chunk counts go to `chunks` (if any).
base::Result<oxel::FilePtr> buyRemotely(Trade& trade, const base::Context& ctx, const base::Logger& log,
                                        oxel::File& work, std::unique_ptr<TransactionPoller>& poller,
                                        TransmissionChunks chunks = nullptr);

// After buyRemotely succeeded: accepts the result, then waits until the
// transaction is over and ends the trade. Its failure is only logged. It
// takes over buyRemotely's `poller` (none: it starts one) and stops it.
void finishRemoteBuy(Trade& trade, const base::Logger& log, std::shared_ptr<TransactionPoller> poller);

}  // namespace fenwox::client
