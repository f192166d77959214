// The enumerations of the market's records and their text and JSON forms.
//
// `BidType`, `BidState`, `TxState`, `Origin` and `DepositType` travel in JSON
// as numbers; `TxPhase`, `RelationType` and `AccountMovementType` as strings
// of their texts. Values outside the named ones are representable (they come
// from outside) and print in a fixed "invalid" form. Decoders leave the target
// unchanged on error. Plain values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "common/json/writer.h"

namespace fenwox::common::fenwox {

enum class BidType : int8_t { BUY = 0, SELL = 1 };
enum class BidState : int8_t { INQUEUE = 0, PLACED = 1, MATCHED = 2, EXPIRED = 3 };
// ACTIVE: alive; RETIRED: booked out, no further messages accepted. No text form.
enum class TxState : int8_t { ACTIVE = 0, RETIRED = 1 };
enum class TxPhase : int8_t {
  ESTABLISHING = 0,
  BUYER_ESTABLISHED = 1,
  SELLER_ESTABLISHED = 2,
  TRANSMITTING = 3,
  WORKING = 4,
  UNVERIFIED = 5,
  FINISHED = 6,
  WORK_DISPUTED = 7,
  RESULT_DISPUTED = 8,
};
// Who sent a transaction message.
enum class Origin : int8_t { FROM_BUYER = 0, FROM_SELLER = 1, FROM_UNKNOWN = 2 };
// 0 is not a valid relation type.
enum class RelationType : int64_t { TRUSTS = 1, WORKSFOR = 2 };
enum class AccountMovementType : int8_t {
  DEPOSIT = 1,
  WITHDRAWAL = 2,
  WITHDRAWAL_REIMBURSE = 3,
  BID = 4,
  BID_REIMBURSE = 5,
  TRANSACTION = 6,
  TRANSACTION_FINISH = 7,
  TRANSACTION_REIMBURSE = 8,
};
// No text form; printed as its number.
enum class DepositType : int64_t {};

// The distinct error of an unknown relation type name, compared with `is`.
inline const base::Error ErrNoSuchRelationType = base::Error::sentinel("No such relation type");

// "BUY", "SELL"; other values "BidType(%d)".
std::string String(BidType t);
// The text used in forms and signed documents (the same as String).
std::string FormString(BidType t);
// "INQUEUE", "PLACED", "MATCHED", "EXPIRED"; other values "BidState(%d)".
std::string String(BidState s);
// The number (TxState has no text form).
std::string String(TxState s);
// The nine names; other values "<Unknown TxPhase %v>".
std::string String(TxPhase p);
// "Buyer", "Seller", "Unknown"; other values "From Invalid".
std::string String(Origin o);
// "trusts", "worksfor"; other values "<invalid relation type: %d>".
std::string String(RelationType r);
// "DEPOSIT" ... "TRANSACTION_REIMBURSE"; other values
// "<Invalid Account Movement Type: %v>".
std::string String(AccountMovementType t);
std::string String(DepositType t);

// Exact, case-sensitive name; otherwise "Invalid phase \"abc\"".
base::Result<TxPhase> ParseTxPhase(std::string_view text);
// The first of the values 0..8 whose String equals `text`; otherwise
// "invalid input: \"abc\"".
base::Result<AccountMovementType> ParseAccountMovementType(std::string_view text);

// JSON of the string-valued enumerations.
std::string MarshalJSON(TxPhase p);
// A double-quoted raw text is parsed as it stands (no unescaping); otherwise
// "Innvalid phase JSON: []byte{0x34}" (the raw bytes in hex).
base::Result<void> UnmarshalJSON(TxPhase& p, std::string_view raw);
std::string MarshalJSON(RelationType r);
// Not a quoted text: "Innvalid relation type JSON: []byte{...}"; "trusts" and
// "worksfor" set the value; any other text: ErrNoSuchRelationType.
base::Result<void> UnmarshalJSON(RelationType& r, std::string_view raw);
std::string MarshalJSON(AccountMovementType t);
// A JSON string (unescaped), then ParseAccountMovementType.
base::Result<void> UnmarshalJSON(AccountMovementType& t, std::string_view raw);

// Raw bytes as a list of hexadecimal byte values: "[]byte{0x31, 0x32}".
std::string hexByteList(std::string_view raw);

void writeJSON(json::Writer& w, BidType v);
void writeJSON(json::Writer& w, BidState v);
void writeJSON(json::Writer& w, TxState v);
void writeJSON(json::Writer& w, TxPhase v);
void writeJSON(json::Writer& w, Origin v);
void writeJSON(json::Writer& w, RelationType v);
void writeJSON(json::Writer& w, AccountMovementType v);
void writeJSON(json::Writer& w, DepositType v);
base::Result<void> decodeValue(const boost::json::value& v, BidType& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, BidState& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, TxState& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, TxPhase& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, Origin& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, RelationType& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, AccountMovementType& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, DepositType& out, std::string_view field);

}  // namespace fenwox::common::fenwox

// {} of an enumeration prints its String.
#define FENWOX_ENUM_FORMATTER(T)                                                         \
  template <>                                                                            \
  struct fmt::formatter<fenwox::common::fenwox::T> : fmt::formatter<std::string_view> {  \
    template <typename Ctx>                                                              \
    auto format(fenwox::common::fenwox::T v, Ctx& ctx) const {                           \
      return fmt::formatter<std::string_view>::format(fenwox::common::fenwox::String(v), ctx); \
    }                                                                                    \
  };
FENWOX_ENUM_FORMATTER(BidType)
FENWOX_ENUM_FORMATTER(BidState)
FENWOX_ENUM_FORMATTER(TxState)
FENWOX_ENUM_FORMATTER(TxPhase)
FENWOX_ENUM_FORMATTER(Origin)
FENWOX_ENUM_FORMATTER(RelationType)
FENWOX_ENUM_FORMATTER(AccountMovementType)
FENWOX_ENUM_FORMATTER(DepositType)
#undef FENWOX_ENUM_FORMATTER
