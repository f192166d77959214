// The remote branch of a buy (buy_remote.h).
#include "client/buy/buy_remote.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "base/crypto_rand.h"
#include "base/scope_guard.h"
#include "base/sha256.h"
#include "client/assist/ticket_store.h"
#include "client/buy/buy_activity.h"
#include "client/buy/work_transmission.h"
#include "client/engine/activity_manager.h"
#include "client/transfer/piped_ingest.h"
#include "common/protocol/market.h"

namespace fenwox::client {

using common::fenwox::Thash;
using common::fenwox::Tkey;
using common::fenwox::Transaction;
using common::fenwox::TxPhase;
using common::fenwox::TxState;

namespace {

// SHA-256 of the work hash followed by the buyer's secret: what binds the
// work to the secret without revealing either to the market.
Thash workSecretHash(const Thash& workHash, const Thash& secret) {
  std::string both;
  both.reserve(64);
  both.append(workHash.view());
  both.append(secret.view());
  Thash h;
  h.bytes = base::sha256(both);
  return h;
}

// The encrypted result's hash in the receipt this buy signed in its own
// transaction, or none if it signed none (the outcome keeps the signature
// also when the receipt's post failed).
std::optional<Thash> signedReceiptHash(const TransmissionOutcome& outcome) {
  if (outcome.receipt.empty() || !outcome.encryptedResult) return std::nullopt;
  Thash h;
  h.bytes = outcome.encryptedResult->Key().bytes;
  return h;
}

std::string hashText(const std::optional<Thash>& h) { return h ? h->String() : "none"; }

// The conversation with the seller (work_transmission.h) about `input`; its
// progress goes to the trade's report, a chunked transfer's counts to `chunks`.
TransmissionOutcome interactWithSeller(Trade& trade, const base::Logger& log, TransmissionInput input,
                                       TransmissionChunks chunks) {
  WorkTransmission conversation(trade, trade.manager().GetStorage(), assist::processTicketStore(),
                                [&trade](int64_t toTransfer, int64_t transferred) {
                                  trade.recordProgress(toTransfer, transferred);
                                },
                                std::move(chunks));
  return conversation.interactWithSeller(log, std::move(input));
}

// The result: `encResult` decrypted with `key`.
base::Result<oxel::FilePtr> decryptResult(Trade& trade, const Tkey& key, oxel::File& encResult) {
  oxel::TemporaryPtr temp = trade.manager().GetStorage().Create(fmt::format("Buy #{}: result", trade.key()));
  base::ScopeGuard disposeTemp([&] { temp->Dispose(); });
  oxel::ReaderPtr reader = encResult.Open();
  base::ScopeGuard closeReader([&] { (void)reader->close(); });
  // OFB is its own inverse: decrypting is applying the same key stream,
  // here while the store ingests the pieces decrypted before.
  if (auto r = encryptIntoStorage(*temp, *reader, key); !r) return base::fail(r.error());
  if (auto r = temp->Close(); !r) return base::fail(r.error());
  return temp->File();
}

}  // namespace

base::Result<oxel::FilePtr> buyRemotely(Trade& trade, const base::Context& ctx, const base::Logger& log,
                                        oxel::File& work, std::unique_ptr<TransactionPoller>& poller,
                                        TransmissionChunks chunks) {
  // beginRemoteTrade takes the transmission token; the work's transmission
  // normally gives it back early, this in every other case.
  base::ScopeGuard returnToken([&] { trade.returnTransmissionToken(); });
  if (!trade.identity()) return base::fail(ErrNoIdentity);
  if (auto r = trade.beginRemoteTrade(ctx, log); !r) return base::fail(r.error());

  std::array<char, 32> raw;
  if (auto r = base::readFull(base::cryptoRand(), raw); !r) return base::fail(r.error());
  auto secret = Thash::FromBytes(std::string_view(raw.data(), raw.size()));
  if (!secret) return base::fail(secret.error());
  Thash workHash;
  workHash.bytes = work.Key().bytes;
  log.Print("Computed buyer's secret.");

  // Stopped on every way out but success, when it goes on polling for finishRemoteBuy.
  auto polling = std::make_unique<TransactionPoller>(trade, log, "poll transaction");

  if (auto r = trade.sendTxMessage(
          log, common::protocol::EstablishBuyerArguments(workHash, workSecretHash(workHash, *secret)));
      !r) {
    return base::fail(base::wrap("Error establishing buyer: {}", r.error()));
  }
  if (auto r = trade.waitForTransactionPhase(ctx, log.New("establishing"), TxPhase::TRANSMITTING,
                                              {TxPhase::ESTABLISHING, TxPhase::SELLER_ESTABLISHED,
                                               TxPhase::BUYER_ESTABLISHED});
      !r) {
    return base::fail(base::wrap("Error awaiting TRANSMITTING phase: {}", r.error()));
  }

  std::optional<Transaction> tx = trade.transaction();
  TransmissionOutcome outcome = interactWithSeller(trade, log.New("transmitting"),
                                                   {.work = work.Duplicate(),
                                                    .buyerSecret = *secret,
                                                    .workerURL = tx ? tx->WorkerURL.value_or("") : "",
                                                    .sellerAccount = tx ? tx->Seller : ""},
                                                   std::move(chunks));
  // Kept with the trade's files until its end.
  if (outcome.encryptedResult) trade.holdFile(outcome.encryptedResult->Duplicate());
  base::Error transmissionError;
  if (!outcome.ended) {
    transmissionError = base::wrap("Error transmitting work and receiving encrypted result: {}", outcome.ended.error());
  }
  base::Error phaseError;
  if (auto r = trade.waitForTransactionPhase(ctx, log, TxPhase::UNVERIFIED, {TxPhase::TRANSMITTING, TxPhase::WORKING});
      !r) {
    phaseError = base::wrap("Error awaiting UNVERIFIED phase: {}", r.error());
  }
  if (phaseError && transmissionError) {
    return base::fail(base::errorf("{}. Additionally: {}", phaseError.message(), transmissionError.message()));
  }
  if (phaseError) return base::fail(phaseError);

  // A receipt signs only a result's hash: the seller may present one this
  // buyer gave for another trade (or the transaction may hold none). Only
  // the receipt signed here, for the result received here, is paid for;
  // any other is rejected before the market pays the seller at the deadline.
  tx = trade.transaction();
  std::optional<Thash> presented;
  if (tx->EncryptedResultReceipt) presented = tx->EncryptedResultReceipt->Hash;
  std::optional<Thash> given = signedReceiptHash(outcome);
  if (!presented || presented != given) {
    base::Error rejected = base::errorf(
        "Result rejected: the transaction's receipt is not the one given for the result received in it (receipt "
        "hash: {}, result hash: {})",
        hashText(presented), hashText(given));
    log.Printf("{}", rejected.message());
    if (auto r = trade.sendTxMessage(log, common::protocol::RejectResultArguments()); !r) {
      rejected = base::errorf("{}. Failed to send 'reject result' message: {}", rejected.message(), r.error().message());
    }
    if (transmissionError) {
      return base::fail(base::errorf("{}. Additionally: {}", rejected.message(), transmissionError.message()));
    }
    return base::fail(rejected);
  }
  if (transmissionError) return base::fail(transmissionError);

  // The seller released the key with its transmit-finished message; a
  // market that reached UNVERIFIED without one leaves nothing to decrypt with.
  std::optional<Tkey> key = trade.transaction()->ResultDecryptionKey;
  if (!key || !outcome.encryptedResult) {
    return base::fail(base::errorf("Error decrypting result: the transaction holds no result key"));
  }
  auto result = decryptResult(trade, *key, *outcome.encryptedResult);
  if (!result) return base::fail(base::wrap("Error decrypting result: {}", result.error()));
  poller = std::move(polling);
  return result;
}

void finishRemoteBuy(Trade& trade, const base::Logger& log, std::shared_ptr<TransactionPoller> poller) {
  if (!poller) poller = std::make_shared<TransactionPoller>(trade, log, "poll transaction");
  // Stopped on every way out, once the trade has ended or failed to.
  base::ScopeGuard stopPoller([&] { poller->stop(); });
  if (auto r = trade.sendTxMessage(log, common::protocol::AcceptResultArguments()); !r) {
    log.Printf("Error finishing buy: {}",
               base::wrap("Failed to send 'accept result' message: {}", r.error()).message());
    return;
  }
  trade.waitUntilTransactionOver();
  trade.end(base::Error());
}

}  // namespace fenwox::client
