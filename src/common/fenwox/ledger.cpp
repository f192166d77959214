/*
 * Turns bids, matches, retirements and deposits into account movements and books them through the
 * caller's AccountingDao. Each operation checks its preconditions, fills in one movement whose
 * parts cancel out, and hands it to PlaceAccountMovement, the one place here where accounts and
 * movements are written. Bids and transactions change state only after their movement has been
 * placed, so a failed booking leaves the record as it was. CheckBalance writes nothing and is
 * meant to come before Book for a bid.
 */
#include "common/fenwox/ledger.h"

#include <optional>
#include <string>
#include <utility>

#include "base/fault.h"

namespace fenwox::common::fenwox {

namespace {

using money::Money;
using T = AccountMovementType;

// Keeps the currency, so the unused parts of a movement are zero amounts in the same currency as
// the rest.
Money zeroOf(const Money& m) { return Money{0, m.Currency}; }

// A movement between the available and blocked balances of one participant.
AccountMovement internalMovement(T type, base::Time at, const std::string& participant, const Money& toAvailable) {
  // The two deltas are opposites on the same account, so the sum is zero without fee or world:
  // -105 to available means +105 to blocked. A positive argument releases money, a negative one
  // blocks it.
  AccountMovement m;
  m.Timestamp = at;
  m.Type = type;
  m.AvailableAccount = participant;
  m.AvailableDelta = toAvailable;
  m.BlockedAccount = participant;
  m.BlockedDelta = toAvailable.Neg();
  m.Fee = zeroOf(toAvailable);
  m.World = zeroOf(toAvailable);
  return m;
}

// Drops the placed movement and keeps only success or the error, for callers that do not need the
// key.
base::Result<void> placed(base::Result<AccountMovement> r) {
  if (!r) return base::fail(r.error());
  return base::ok();
}

}  // namespace

base::Result<AccountMovement> PlaceAccountMovement(AccountingDao& dao, AccountMovement movement) {
  if (auto v = movement.Validate(); !v) return base::fail(v.error());

  // Both balances are changed in memory first, so that a movement one side
  // refuses writes nothing at all (not even half of itself).
  auto available = dao.GetAccount(movement.AvailableAccount);
  if (!available) return base::fail(available.error());
  const bool oneAccount = movement.BlockedAccount == movement.AvailableAccount;
  base::Result<ParticipantAccount> other;
  if (!oneAccount) {
    other = dao.GetAccount(movement.BlockedAccount);
    if (!other) return base::fail(other.error());
  }
  // With one account both sides must work on the same loaded copy. Two copies would each carry
  // only one of the balance changes, and the later save would overwrite the earlier.
  ParticipantAccount& blocked = oneAccount ? *available : *other;
  if (auto r = available->GetAvailable().Apply(movement.AvailableDelta); !r) return base::fail(r.error());
  if (auto r = blocked.GetBlocked().Apply(movement.BlockedDelta); !r) return base::fail(r.error());

  // Drawn only once both balances have accepted their deltas, so a refused movement uses up no
  // key.
  auto key = dao.NewAccountMovementKey(movement.AvailableAccount);
  if (!key) return base::fail(key.error());
  movement.Key = std::move(*key);
  // Each side's predecessor is the last movement of its account before this
  // one; on one account both sides have the same predecessor.
  movement.AvailablePredecessorKey = available->LastMovementKey;
  movement.BlockedPredecessorKey = blocked.LastMovementKey;
  // Overwritten only after both predecessors are read. On one account an earlier write would make
  // the movement its own predecessor and the chain would never end.
  available->LastMovementKey = movement.Key;
  blocked.LastMovementKey = movement.Key;

  if (auto r = dao.SaveAccount(*available); !r) return base::fail(r.error());
  if (!oneAccount) {
    if (auto r = dao.SaveAccount(blocked); !r) return base::fail(r.error());
  }
  if (auto r = dao.SaveMovement(movement); !r) return base::fail(r.error());
  return movement;
}

base::Result<void> CheckBalance(const Bid& bid, AccountingDao& dao) {
  // Only a buy counts the fee: price 100 and fee 5 need 105, while a sell is judged by its price
  // alone.
  Money needed = bid.Type == BidType::BUY ? bid.Price.Add(bid.Fee) : bid.Price;
  if (needed.Amount < 0) {
    if (bid.Type == BidType::BUY) return base::fail(base::errorf("Invalid bid price (including fees) of {}", needed));
    // A negative sell price would make the transaction impossible to pay out.
    return base::fail(base::errorf("Invalid bid price of {}", needed));
  }
  auto account = dao.GetAccount(bid.Participant);
  if (!account) return base::fail(account.error());
  if (bid.Type == BidType::BUY) {
    if (!account->GetAvailable().CanApply(needed.Neg())) return base::fail(ErrInsufficientFunds);
  } else {
    // Nothing is taken from a seller; this only asks whether the account could receive the price
    // later. Adding a non-negative amount leaves the currency as the reason to refuse.
    if (!account->GetAvailable().CanApply(needed)) return base::fail(ErrWrongCurrency);
  }
  return base::ok();
}

base::Result<void> Book(const Bid& bid, AccountingDao& dao, std::string_view bidKey) {
  if (bid.Type != BidType::BUY) return base::ok();
  AccountMovement m = internalMovement(T::BID, bid.Created, bid.Participant, bid.Price.Add(bid.Fee).Neg());
  m.BidKey = std::string(bidKey);
  return placed(PlaceAccountMovement(dao, std::move(m)));
}

base::Result<void> Retire(Bid& bid, AccountingDao& dao, std::string_view bidKey, base::Time now) {
  // MATCHED and EXPIRED bids succeed without a booking, so retiring twice does not pay back twice.
  if (bid.State != BidState::INQUEUE && bid.State != BidState::PLACED) return base::ok();
  if (bid.Type == BidType::BUY) {
    AccountMovement m = internalMovement(T::BID_REIMBURSE, now, bid.Participant, bid.Price.Add(bid.Fee));
    m.BidKey = std::string(bidKey);
    if (auto r = placed(PlaceAccountMovement(dao, std::move(m))); !r) return r;
  }
  bid.State = BidState::EXPIRED;
  return base::ok();
}

base::Result<void> Book(const Transaction& tx, AccountingDao& dao, std::string_view txKey, const Bid& buyerBid) {
  // A bid of 100 plus 5 matched at 90 plus 5 gives a delta of 10: that goes back to available, and
  // 95 stays blocked for the transaction.
  Money delta = buyerBid.Price.Add(buyerBid.Fee).Sub(tx.Price.Add(tx.Fee));
  if (delta.Amount < 0) return base::fail(base::errorf("Strange price delta bid->tx: {}", delta));
  // An exact match needs no money moved, so no movement is recorded for it.
  if (delta.Amount == 0) return base::ok();
  AccountMovement m = internalMovement(T::TRANSACTION, tx.Matched, tx.Buyer, delta);
  m.TxKey = std::string(txKey);
  return placed(PlaceAccountMovement(dao, std::move(m)));
}

base::Result<void> Retire(Transaction& tx, AccountingDao& dao, std::string_view txKey, base::Time now) {
  if (tx.State == TxState::RETIRED) return base::fail(ErrTransactionAlreadyRetired);
  // A deadline equal to `now` counts as passed.
  if (tx.Timeout > now) return base::fail(ErrTransactionTooYoung);
  if (tx.Price.Currency != tx.Fee.Currency) base::fault("Inconsistent currencies");
  Money total = tx.Price.Add(tx.Fee);
  AccountMovement m;
  // The only movement here that spans two accounts. With price 90 and fee 5 the seller gets +90,
  // the fee is +5 and the buyer's blocked balance falls by 95, which sums to zero.
  if (tx.Phase == TxPhase::FINISHED || tx.Phase == TxPhase::UNVERIFIED) {
    m.Type = T::TRANSACTION_FINISH;
    m.Timestamp = now;
    m.AvailableAccount = tx.Seller;
    m.AvailableDelta = tx.Price;
    m.BlockedAccount = tx.Buyer;
    m.BlockedDelta = total.Neg();
    m.Fee = tx.Fee;
    m.World = zeroOf(total);
  } else {
    m = internalMovement(T::TRANSACTION_REIMBURSE, now, tx.Buyer, total);
  }
  m.TxKey = std::string(txKey);
  if (auto r = placed(PlaceAccountMovement(dao, std::move(m))); !r) return r;
  tx.State = TxState::RETIRED;
  tx.Revision += 1;
  return base::ok();
}

base::Result<void> Place(const Deposit& deposit, std::string_view uid, AccountingDao& dao) {
  auto existing = dao.GetDeposit(uid);
  if (existing) {
    if (existing->Equals(deposit)) return base::ok();
    return base::fail(base::errorf("A different deposit exists already with uid {}.", uid));
  }
  // Only a missing record means the deposit is new. Going on after another storage error could
  // book the same uid a second time.
  if (!existing.error().is(ErrNoSuchObject)) return base::fail(existing.error());

  AccountMovement m;
  m.Timestamp = deposit.Created;
  // Both conditions must hold for a withdrawal; a negative amount of another deposit type is still
  // recorded as DEPOSIT.
  m.Type = deposit.Amount.Amount < 0 && deposit.Type == DepositType{0} ? T::WITHDRAWAL : T::DEPOSIT;
  m.AvailableAccount = deposit.Account;
  m.AvailableDelta = deposit.Amount;
  m.BlockedAccount = deposit.Account;
  m.BlockedDelta = zeroOf(deposit.Amount);
  m.Fee = zeroOf(deposit.Amount);
  // The world takes the opposite amount: +50 on the account is -50 here, and a withdrawal of 50 is
  // +50.
  m.World = deposit.Amount.Neg();
  m.DepositKey = std::string(uid);
  if (auto r = placed(PlaceAccountMovement(dao, std::move(m))); !r) return r;
  return dao.SaveDeposit(uid, deposit);
}

}  // namespace fenwox::common::fenwox
