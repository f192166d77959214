// The signed documents of bids and transaction messages: the exact texts a
// node signs and the market service verifies, so both sides must build them
// byte for byte alike.
//
// `normalize` removes every blank and escapes the rest as a URL query
// component; money values thus appear as mBTC1.5. A bid document is
// article=<FormString>&type=<BUY|SELL>&price=<normalized price>&address=<address>&nonce=<nonce>,
// the address and nonce as given (the nonce is neither trimmed nor escaped).
// A transaction-message document is name=normalize(value) for every argument
// including "txid", names in ascending byte order (names are not escaped),
// joined with "&".
// Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/fenwox/records.h"

namespace fenwox::common::fenwox {

// The arguments of a transaction message: name to text value, kept in
// ascending byte order of the names.
using TxArguments = std::map<std::string, std::string, std::less<>>;

// Removes every blank (space character), then query-escapes the rest.
std::string normalize(std::string_view text);

// The document signed for placing `bid` by `address` with the market's `nonce`.
std::string BidDocument(const RawBid& bid, std::string_view address, std::string_view nonce);

// Adds "txid" = `txid` to `arguments` (the caller's map is changed) and
// returns the document signed for the message.
std::string TxMessageDocument(TxArguments& arguments, std::string_view txid);
// The document of arguments that already hold their "txid".
std::string TxMessageDocument(const TxArguments& arguments);

// Succeeds when `signature` (Base64) over `document` was made by `address`;
// otherwise "Could not validate signature: <the verifier's error>".
base::Result<void> VerifyDocument(std::string_view document, std::string_view address, std::string_view signature);

}  // namespace fenwox::common::fenwox
