// The distinct errors of the ledger and its storage, created once and
// compared with `is`.
#pragma once

#include "base/error.h"

namespace fenwox::common::fenwox {

// A buy bid whose price and fee the buyer's available balance cannot cover.
inline const base::Error ErrInsufficientFunds = base::Error::sentinel("Insufficient funds");
// A sell bid in a currency other than the seller's account's.
inline const base::Error ErrWrongCurrency = base::Error::sentinel("Wrong currency");
// The storage holds no record under the key asked for.
inline const base::Error ErrNoSuchObject = base::Error::sentinel("No such object");
// Retiring a transaction before its deadline.
inline const base::Error ErrTransactionTooYoung =
    base::Error::sentinel("This transaction is too young to be retired");
// Retiring a transaction twice (the text is the market's own, spelling included).
inline const base::Error ErrTransactionAlreadyRetired =
    base::Error::sentinel("Thid transaction has already been retired");

}  // namespace fenwox::common::fenwox
