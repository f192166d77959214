// The booking rules of the market's ledger: what a bid, a transaction, a
// retirement and a deposit cost, as account movements placed through an
// AccountingDao.
//
// Placing a buy bid blocks its price plus fee on the buyer's account; a
// match gives back the part of it the transaction does not need; a
// transaction that finishes (or is left unverified until its deadline) pays
// the seller its price and the market its fee out of the blocked money, and
// every other end gives the buyer's money back. A participant's balances
// never go below zero, and every movement sums to zero.
//
// Every operation runs inside one storage transaction of the caller. An
// error is returned as soon as a step fails; steps already taken are not
// undone, so the caller discards the storage transaction on error. Nothing
// here locks or does I/O of its own.
//
// Price and fee of one bid or transaction, and a transaction and its
// buyer's bid, must share one currency (a zero fee too): mixing them is a
// programming error (base::Fault).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "common/fenwox/account_movement.h"
#include "common/fenwox/accounting_dao.h"
#include "common/fenwox/records.h"

namespace fenwox::common::fenwox {

// Validates `movement` and books it: the available delta on the available
// account, the blocked delta on the blocked account (which may be the same
// one), a new key (drawn for the available account's participant), each
// account's movement chain advanced, then the accounts and the movement
// saved. A movement that validation or either balance refuses writes
// nothing. Key and predecessor keys of the argument are ignored. Returns the
// placed movement.
base::Result<AccountMovement> PlaceAccountMovement(AccountingDao& dao, AccountMovement movement);

// Whether the bidder's account can carry the bid: a buy bid needs its price
// plus fee available (ErrInsufficientFunds), a sell bid an account in its
// currency or an empty one (ErrWrongCurrency). A negative amount is "Invalid
// bid price (including fees) of <amount>" for a buy, "Invalid bid price of
// <price>" for a sell.
base::Result<void> CheckBalance(const Bid& bid, AccountingDao& dao);
// A buy bid blocks price plus fee (BID movement at the bid's creation time);
// a sell bid books nothing.
base::Result<void> Book(const Bid& bid, AccountingDao& dao, std::string_view bidKey);
// Expires a bid that is INQUEUE or PLACED; a buy bid first gets its blocked
// money back (BID_REIMBURSE at `now`). Bids in other states are left as they
// are.
base::Result<void> Retire(Bid& bid, AccountingDao& dao, std::string_view bidKey, base::Time now);

// Books a match: the buyer gets back the part of its bid's price plus fee
// that the transaction's price plus fee does not need (TRANSACTION movement
// at the match time). A transaction dearer than its bid is "Strange price
// delta bid->tx: <difference>".
base::Result<void> Book(const Transaction& tx, AccountingDao& dao, std::string_view txKey, const Bid& buyerBid);
// Books a transaction out once its deadline has passed: FINISHED and
// UNVERIFIED pay the seller its price and the market its fee
// (TRANSACTION_FINISH), every other phase gives the buyer its price and fee
// back (TRANSACTION_REIMBURSE). Then State is RETIRED and Revision grows by
// one. Errors: ErrTransactionAlreadyRetired, ErrTransactionTooYoung.
base::Result<void> Retire(Transaction& tx, AccountingDao& dao, std::string_view txKey, base::Time now);

// Books a deposit once per uid: the amount goes to the account's available
// balance from the world (a DEPOSIT movement at the deposit's creation time;
// a negative amount of deposit type 0 is a WITHDRAWAL), then the deposit is
// saved under `uid`. The same deposit again books nothing; a different one
// under the same uid is "A different deposit exists already with uid <uid>.".
base::Result<void> Place(const Deposit& deposit, std::string_view uid, AccountingDao& dao);

}  // namespace fenwox::common::fenwox
