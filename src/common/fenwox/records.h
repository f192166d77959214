// The market's records: bids, raw bids, transactions and transaction
// messages, with their JSON encodings.
//
// JSON keys are the field names, written in the order declared here. Money is
// its text form in a string, times are RFC 3339 strings, absent optional
// values are null, enumerations as described in enums.h. On input keys match
// without regard to case, unknown keys are ignored, and a failed decoding
// leaves the record unchanged (decoding starts from the record's present
// values, so members missing from the document keep them).
// Plain values; thread-safe as values are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "common/fenwox/article.h"
#include "common/fenwox/enums.h"
#include "common/fenwox/values.h"
#include "common/json/writer.h"
#include "common/money/money.h"

namespace fenwox::common::fenwox {

using money::Money;

struct Bid {
  BidType Type = BidType::BUY;
  BidState State = BidState::INQUEUE;
  ArticleId Article;
  Money Price;
  Money Fee;  // the market's fee for this bid
  std::string Participant;  // Bitcoin address of the bidder
  std::string Document;  // the signed bid document
  std::string Signature;  // Base64 message signature of Document by Participant
  base::Time Created;
  base::Time Expires;
  std::optional<base::Time> Matched;  // absent before the match
  std::optional<std::string> Transaction;  // id of the transaction; absent before the match

  // Article, ":" and the price's currency name, e.g. "foo:BTC".
  std::string MatchKey() const;
  // Signature over Document by Participant, else
  // "Could not validate signature: <error>".
  base::Result<void> Verify() const;

  std::string MarshalJSON() const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
  friend bool operator==(const Bid&, const Bid&) = default;
};

// What a node submits when it places a bid.
struct RawBid {
  BidType Type = BidType::BUY;
  ArticleId Article;
  Money Price;

  std::string MarshalJSON() const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
  friend bool operator==(const RawBid&, const RawBid&) = default;
};

struct Transaction {
  int64_t Revision = 0;  // incremented by the market on every change
  std::string BuyerBid;
  std::string SellerBid;
  std::string Buyer;  // Bitcoin addresses
  std::string Seller;
  ArticleId Article;
  Money Price;
  Money Fee;
  base::Time Matched;
  TxState State = TxState::ACTIVE;
  TxPhase Phase = TxPhase::ESTABLISHING;
  base::Time Timeout;  // when the current phase times out
  std::optional<std::string> WorkerURL;  // seller's endpoint for the work
  std::optional<Thash> WorkHash;  // announced by the buyer
  std::optional<Thash> WorkSecretHash;  // binds the work to the buyer's secret
  std::optional<Thash> BuyerSecret;  // published by the seller
  std::optional<Treceipt> EncryptedResultReceipt;  // encrypted result hash, signed by the buyer
  std::optional<Tkey> ResultDecryptionKey;

  // Article, ":" and the price's currency name.
  std::string MatchKey() const;

  std::string MarshalJSON() const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// One message sent to a transaction, as the market records it.
struct Tmessage {
  base::Time Received;
  std::string Document;
  std::string Signature;
  Origin From = Origin::FROM_BUYER;
  bool Accepted = false;
  std::string RejectMessage;
  TxPhase PrePhase = TxPhase::ESTABLISHING;
  TxPhase PostPhase = TxPhase::ESTABLISHING;

  std::string MarshalJSON() const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
  friend bool operator==(const Tmessage&, const Tmessage&) = default;
};

void writeJSON(json::Writer& w, const Bid& b);
void writeJSON(json::Writer& w, const RawBid& b);
void writeJSON(json::Writer& w, const Transaction& t);
void writeJSON(json::Writer& w, const Tmessage& m);
base::Result<void> decodeValue(const boost::json::value& v, Bid& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, RawBid& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, Transaction& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, Tmessage& out, std::string_view field);

// Every field named, for log lines (the %#v of a record):
// fenwox.Bid{Type:BUY, State:PLACED, Article:"foo", Price:money.Money{...}, ...,
// Matched:nil, Transaction:nil}. Texts are quoted with escapes, times are
// quoted RFC 3339, enumerations and fixed-size values print their text form,
// absent optional values print nil.
std::string Repr(const Bid& b);
std::string Repr(const RawBid& b);
std::string Repr(const Transaction& t);
std::string Repr(const Tmessage& m);

}  // namespace fenwox::common::fenwox
