// The remote sell: the bid, the endpoint where the buyer delivers the work,
// the checks of the work against the transaction, the worker's push, and the
// release of the result key once the buyer confirmed receipt.
#include <fmt/format.h>

#include "client/engine/transaction_poller.h"
#include "client/engine/watchdog.h"
#include "client/sell/sell_activity.h"
#include "common/bitcoin/signature.h"
#include "common/protocol/market.h"
#include "common/protocol/transport.h"
#include "net/client.h"

namespace fenwox::client {

using common::fenwox::Transaction;
using common::fenwox::TxPhase;
using common::fenwox::TxState;

namespace {

bool active(const std::optional<Transaction>& tx) { return tx && tx->State == TxState::ACTIVE; }

SellActivity::BuyerHashes hashesOf(const std::optional<Transaction>& tx) {
  if (!tx) return {};
  return {.active = tx->State == TxState::ACTIVE, .workHash = tx->WorkHash, .workSecretHash = tx->WorkSecretHash};
}

}  // namespace

base::Result<void> SellActivity::doRemoteSell(const base::Context& ctx, const base::Logger& log,
                                              const WorkReceiverFactory& newReceiver) {
  if (!newReceiver) return base::fail(ErrRemoteTradingUnavailable);
  if (auto r = trade_.beginRemoteTrade(ctx, log); !r) return r;
  // From here on the trade follows the transaction, not the context.
  Tkey key = *trade_.encResultKey();
  auto receiver = newReceiver({.log = log,
                               .info = fmt::format("Sell #{}", trade_.key()),
                               .encResultKey = key,
                               .handler = shared_from_this()});
  if (!receiver) return base::fail(receiver.error());
  std::shared_ptr<WorkReceiver> endpoint = std::move(*receiver);
  // Stopped on every way out; the endpoint goes with the polling. The sell
  // ends at UNVERIFIED and looks at no later version.
  TransactionPoller poller(
      trade_, log, "sell transaction polling", [](const Transaction& tx) { return tx.Phase == TxPhase::UNVERIFIED; },
      [endpoint] { endpoint->Dispose(); });

  if (auto r = trade_.sendTxMessage(log, common::protocol::EstablishSellerArguments(endpoint->URL())); !r) return r;
  trade_.waitForTransaction([](const Transaction& tx) { return tx.Phase == TxPhase::UNVERIFIED; }, false);

  base::Error receiverError;
  if (auto [disposed, err] = endpoint->IsDisposed(); disposed) receiverError = err;
  base::Error phaseError;
  if (std::optional<Transaction> tx = trade_.transaction(); !active(tx)) {
    TxPhase p = tx->Phase;
    if (p != TxPhase::UNVERIFIED && p != TxPhase::FINISHED) {
      phaseError = base::errorf("Sell ended unexpectedly in phase {}", common::fenwox::String(p));
    }
  }
  if (phaseError && receiverError) {
    return base::fail(base::errorf("{}. Additionally: {}", phaseError.message(), receiverError.message()));
  }
  if (phaseError) return base::fail(phaseError);
  if (receiverError) return base::fail(receiverError);
  return base::ok();
}

base::Result<void> SellActivity::CheckBuyerSecret(const base::Logger& log, const Thash& buyerSecret) {
  BuyerHashes hashes = awaitBuyerHashes();
  if (!hashes.workHash || !hashes.workSecretHash) {
    return base::fail(base::Error::make("Transaction ended before the buyer published its hashes"));
  }
  if (auto r = verifyBuyerSecret(*hashes.workHash, *hashes.workSecretHash, buyerSecret); !r) {
    log.Printf("Refusing a work message: {}", r.error().message());
    return r;
  }
  return base::ok();
}

base::Result<std::unique_ptr<base::ReadCloser>> SellActivity::HandleWork(const base::Logger& log, oxel::File& work,
                                                                         const Thash& buyerSecret) {
  log.Print("Watching transaction state...");
  BuyerHashes hashes = awaitTransmitting(log);
  if (!hashes.active) return base::fail(base::Error::make("Transaction timed out waiting for buyer to establish"));
  // A transaction without the buyer's hashes cannot vouch for any work.
  if (!hashes.workHash || !hashes.workSecretHash || work.Key().bytes != hashes.workHash->bytes) {
    return base::fail(base::Error::make("WorkHash and received data do not match"));
  }
  if (auto r = verifyBuyerSecret(*hashes.workHash, *hashes.workSecretHash, buyerSecret); !r) {
    return base::fail(r.error());
  }

  log.Println("Got valid work data. Publishing buyer's secret.");
  if (auto r = trade_.sendTxMessage(log, common::protocol::PublishBuyerSecretArguments(buyerSecret)); !r) {
    return base::fail(base::wrap("Error publishing buyer's secret: {}", r.error()));
  }
  log.Println("Starting to work...");
  auto result = dispatchWork(log, work);
  if (result) return result;
  log.Printf("Rejecting work because of error '{}'", result.error().message());
  if (auto r = trade_.sendTxMessage(log, common::protocol::RejectWorkArguments()); !r) {
    log.Printf("Rejecting work failed: {}", r.error().message());
  }
  return result;
}

SellActivity::BuyerHashes SellActivity::awaitTransmitting(const base::Logger& log) const {
  return hashesOf(trade_.waitForTransaction(
      [&](const Transaction& tx) {
        log.Printf("  state: {}    phase: {}", common::fenwox::String(tx.State), common::fenwox::String(tx.Phase));
        return tx.Phase == TxPhase::TRANSMITTING;
      },
      false));
}

SellActivity::BuyerHashes SellActivity::awaitBuyerHashes() const {
  // The buyer publishes its hashes before it may talk to the seller, but
  // this sell's copy of the transaction may be a poll behind. Once the sell
  // has ended no transaction will vouch any more.
  return hashesOf(trade_.waitForTransaction(
      [](const Transaction& tx) { return tx.WorkHash.has_value() && tx.WorkSecretHash.has_value(); }, true));
}

base::Result<std::unique_ptr<base::ReadCloser>> SellActivity::dispatchWork(const base::Logger& log, oxel::File& work) {
  Watchdog watchdog(trade_, log, [](const std::optional<Transaction>& tx) { return active(tx); });
  auto body = pushBody(work);
  if (!body) return base::fail(base::wrap("Error reading work: {}", body.error()));
  auto transport = common::protocol::NewScopedTransport();
  watchdog.add(transport);
  net::Client client = common::protocol::NewClient(transport);
  auto result = worker_->DoWork(std::move(*body), client);
  // The result stream stays open for the receiver; everything else is cut.
  if (result) transport->DisownConnections();
  (void)transport->Close();
  return result;
}

base::Result<void> SellActivity::HandleReceipt(const base::Logger& log, const std::string& encResultHash,
                                               const std::string& encResultHashSig) {
  std::optional<Transaction> tx = trade_.transaction();
  std::string buyer = tx ? tx->Buyer : std::string();
  if (auto r = common::bitcoin::VerifySignatureBase64(encResultHash, buyer, encResultHashSig); !r) return r;
  Tkey key = *trade_.encResultKey();
  if (auto r = trade_.sendTxMessage(
          log, common::protocol::TransmitFinishedArguments(encResultHash, encResultHashSig, key.String()));
      !r) {
    return base::fail(base::wrap("Signaling working finished failed: {}", r.error()));
  }
  return base::ok();
}

}  // namespace fenwox::client
