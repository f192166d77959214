// Market: the market service's operations on its books, independent of HTTP.
//
// Every signed request is checked against the document rebuilt from the
// received form exactly as a node builds it, before anything is booked; the
// booking then runs atomically in the store (one transaction), so an accepted
// bid, message or deposit is stored before the caller answers (a submitted
// bid's answer comes from its completion), and a refused one leaves no
// trace. Refusals are errors that wrap one of the kinds below (the HTTP
// layer maps each kind to a status); their text is the reason.
//
// A receipt counts for one transaction only: a transmit-finished message
// whose receipt another transaction has accepted is refused ("Receipt
// already used by another transaction"), and its transaction stays as it was.
//
// Matching: a new bid is matched at once against the oldest PLACED bid of
// the other side with the same article and currency and an acceptable price
// (a participant's bids never match each other); the transaction's price is
// the sell's price and its fee the buy's, it starts in ESTABLISHING with the
// deadline `txDeadline` after the match; the phases extend it by
// `phaseGrants`. `Sweep` retires transactions whose
// deadline has passed and expires old bids, each in one database
// transaction.
//
// Bookings are counted in `metrics()`: bids once committed, matches, and
// the time each change waited for its commit.
//
// Thread-safety: all methods may be called from any number of threads at
// once; signatures are verified outside the store's lock. A submitted bid's
// booking refers to nothing of the Market (the store may complete it after
// the Market is gone).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/form_values.h"
#include "base/time.h"
#include "common/bitcoin/keypair.h"
#include "common/fenwox/account.h"
#include "common/fenwox/tx_rules.h"
#include "common/money/money.h"
#include "market/market_metrics.h"
#include "market/nonce_store.h"
#include "market/store.h"
#include "market/trusted_key.h"

namespace fenwox::market {

// The kinds of refusal, looked for with `is`.
inline const base::Error ErrBadRequest = base::Error::sentinel("bad request");  // 400
inline const base::Error ErrUnauthorized = base::Error::sentinel("not authorised");  // 403
inline const base::Error ErrNoFunds = base::Error::sentinel("no funds");  // 402
inline const base::Error ErrNoSuchRecord = base::Error::sentinel("not found");  // 404
inline const base::Error ErrRejected = base::Error::sentinel("rejected");  // 409

struct MarketOptions {
  // Money per trade, paid by the buyer, for bids in its currency; none: free.
  std::optional<common::money::Money> fee;
  std::chrono::nanoseconds txDeadline = std::chrono::seconds(60);
  std::chrono::nanoseconds bidLifetime = std::chrono::minutes(10);
  // What entering TRANSMITTING, WORKING and UNVERIFIED adds to a deadline.
  common::fenwox::PhaseGrants phaseGrants;
  // The market's clock (tests move it); the system clock in UTC by default.
  std::function<base::Time()> clock;
};

// A committed bid: its id and, when its booking left it unmatched
// (PLACED), the entity tag of the bid as stored (what a GET of it answers),
// on which a node can hold its first poll; empty for a bid matched at once.
struct PlacedBid {
  std::string id;
  std::string etag;
};

class Market {
 public:
  Market(MarketStore& store, KeyPairPtr trusted, MarketOptions options);

  // A fresh nonce for the next signed request.
  base::Result<std::string> Nonce() { return nonces_.issue(); }
  // Checks the signed bid of a "bid" form (fields, price, address,
  // signature, nonce) and queues its booking without waiting for the commit.
  // A refusal found before booking comes back at once and `placed` is never
  // called; otherwise `placed` gets the bid once it is committed, or the
  // books' refusal (no funds: ErrNoFunds, ...) or a store error, exactly
  // once, from the thread that completed the commit (see
  // MarketStore::submitTransaction; it may be this one, before this
  // returns). `placed` must be quick and must not block.
  base::Result<void> SubmitBid(const base::Values& form, std::function<void(base::Result<PlacedBid>)> placed);
  // The same, waiting: the committed bid or the refusal.
  base::Result<PlacedBid> PlaceBidTagged(const base::Values& form);
  // PlaceBidTagged's id alone.
  base::Result<std::string> PlaceBid(const base::Values& form);
  // Applies the signed message of a "tx/<id>" form; ErrRejected (with the
  // rule's reason) when the rules refuse it (it is recorded all the same).
  // As with SubmitBid, a refusal found before the books comes back at once
  // and `applied` is never called; otherwise `applied` gets the outcome once
  // it is committed, exactly once, from the committing thread; it must be
  // quick and must not block.
  base::Result<void> SubmitTxMessage(std::string_view txId, const base::Values& form,
                                     std::function<void(base::Result<void>)> applied);
  // The same, waiting for the outcome.
  base::Result<void> SendTxMessage(std::string_view txId, const base::Values& form);
  // Answers a signed deposit-address request of `participant` with a
  // deposit-address message signed by the trusted account, stored in the
  // participant's account.
  base::Result<void> RequestDepositAddress(std::string_view participant, const base::Values& form);
  // Books a deposit (a positive amount) signed by the trusted account; the
  // same uid twice books once (a different deposit under a used uid is
  // refused).
  base::Result<void> BookDeposit(std::string_view account, const common::money::Money& amount, std::string_view uid);
  // How many transactions are active now.
  base::Result<int64_t> OpenTransactions();
  // The participant's account (an empty one if it has none).
  base::Result<common::fenwox::ParticipantAccount> Account(std::string_view participant);

  // One sweep at the market's present time: retires due transactions,
  // expires old bids and forgets expired nonces. Returns how many records
  // were retired or expired.
  base::Result<size_t> Sweep();

  const std::string& TrustedAddress() const { return trusted_->GetAddress(); }
  MarketStore& store() { return store_; }
  // The store's shared nonces when it keeps them, else this market's own.
  NonceBook& nonces() { return nonces_; }
  // The market's counters (market_metrics.h).
  MarketMetrics& metrics() { return *metrics_; }
  base::Time now() const { return options_.clock(); }
  const MarketOptions& options() const { return options_; }

 private:
  MarketStore& store_;
  KeyPairPtr trusted_;
  DepositAddresses depositAddresses_;
  MarketOptions options_;
  NonceStore ownNonces_;
  NonceBook& nonces_;  // ownNonces_ or the store's
  std::shared_ptr<MarketMetrics> metrics_ = std::make_shared<MarketMetrics>();  // shared with bookings under way
};

}  // namespace fenwox::market
