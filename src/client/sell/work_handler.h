// The contract between a sell and its work receiver.
//
// `WorkHandler` is what the sell offers the receiver: the receiver calls
// `HandleWork` once it holds the complete work and the buyer's secret, and
// `HandleReceipt` once the buyer's signed receipt for the encrypted result
// has arrived; both run in the receiver's request tasks and may take long
// (the worker computes meanwhile). `ReportReceived` tells what of the work
// has arrived so far. `WorkReceiver` is what the receiver
// offers the sell: its URL, and disposal with the reason it ended.
//
// `verifyBuyerSecret` is the sell's check that the secret the buyer sent
// belongs to the work hash and work secret hash published in the
// transaction. Implementations say their own thread-safety; every operation
// here may be called from any task.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/logger.h"
#include "base/stream.h"
#include "client/engine/activity_progress.h"
#include "common/fenwox/values.h"
#include "oxel/storage.h"

namespace fenwox::client {

using common::fenwox::Thash;
using common::fenwox::Tkey;

class WorkHandler {
 public:
  virtual ~WorkHandler() = default;
  // Whether `buyerSecret` is the secret of the buyer this sell trades with,
  // asked before the receiver gives the trade to the client that sent it: a
  // stranger who knows the public worker URL cannot know it. May wait until
  // the transaction shows the buyer's hashes. A handler that stands for no
  // transaction accepts every secret.
  virtual base::Result<void> CheckBuyerSecret(const base::Logger& log, const Thash& buyerSecret) {
    (void)log;
    (void)buyerSecret;
    return base::ok();
  }
  // Takes the buyer's receipt: the encrypted result's key as 64 lower-case
  // hex digits and the signature text as the buyer sent it. An error refuses it.
  virtual base::Result<void> HandleReceipt(const base::Logger& log, const std::string& encResultHash,
                                           const std::string& encResultHashSig) = 0;
  // Takes the receiver's progress in receiving the work, for the sell's
  // report; called often, from the receiver's tasks, so it must be cheap.
  virtual void ReportReceived(const ReceiveProgress& progress) { (void)progress; }
  // Runs the work (the receiver keeps ownership of `work`) and returns the
  // result as a stream, which the receiver reads to its end and closes.
  virtual base::Result<std::unique_ptr<base::ReadCloser>> HandleWork(const base::Logger& log, oxel::File& work,
                                                                     const Thash& buyerSecret) = 0;
};

class WorkReceiver {
 public:
  virtual ~WorkReceiver() = default;
  // Ends the receiver normally; later calls do nothing.
  virtual void Dispose() = 0;
  // Whether it has been disposed, and the error it was disposed with (none
  // for a normal end).
  virtual std::pair<bool, base::Error> IsDisposed() const = 0;
  // The absolute URL at which the buyer reaches it.
  virtual std::string URL() const = 0;
};

// Succeeds when SHA-256 over the work hash followed by the buyer's secret
// equals the work secret hash; fails otherwise with "buyer's secret does
// not match work hash and work secret hash".
base::Result<void> verifyBuyerSecret(const Thash& workHash, const Thash& workSecretHash, const Thash& buyerSecret);

}  // namespace fenwox::client
