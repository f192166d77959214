// A participant's balances as the market keeps them, and their JSON shape.
//
// In memory the account holds one currency and two amounts; in JSON the two
// balances are Money values (`Available`, `Blocked`). Decoding requires both
// in the same currency ("Different currencies for blocked and available") and
// leaves the account unchanged on any error. `LastMovementKey` is written to
// JSON but not read back: a decoded account keeps its previous one.
// `GetAvailable` and `GetBlocked` give the ledger a view of one balance
// (account_view.h).
// Plain values; thread-safe as values are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "common/fenwox/account_view.h"
#include "common/json/writer.h"
#include "common/money/money.h"

namespace fenwox::common::fenwox {

struct ParticipantAccount {
  std::string Participant;  // Bitcoin address
  std::optional<std::string> LastMovementKey;  // key of the last account movement applied
  money::Currency Currency = money::Currency::BTC;
  int64_t AvailableAmount = 0;  // smallest units
  int64_t BlockedAmount = 0;  // smallest units reserved by open bids and transactions
  std::string DepositInfo;
  base::Time LastDepositInfo;
  std::string DepositAddressRequest;

  // Views of the two balances for the ledger; they refer to this account.
  participantAccountPart GetAvailable() { return {*this, participantAccountPart::Part::Available}; }
  participantAccountPart GetBlocked() { return {*this, participantAccountPart::Part::Blocked}; }

  std::string MarshalJSON() const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
  friend bool operator==(const ParticipantAccount&, const ParticipantAccount&) = default;
};

// The JSON shape of an account.
struct ParticipantAccountJSON {
  std::string Participant;
  std::optional<std::string> LastMovementKey;
  money::Money Available;
  money::Money Blocked;
  std::string DepositInfo;
  base::Time LastDepositInfo;
  std::string DepositAddressRequest;

  friend bool operator==(const ParticipantAccountJSON&, const ParticipantAccountJSON&) = default;
};

void writeJSON(json::Writer& w, const ParticipantAccount& a);
void writeJSON(json::Writer& w, const ParticipantAccountJSON& a);
base::Result<void> decodeValue(const boost::json::value& v, ParticipantAccount& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, ParticipantAccountJSON& out, std::string_view field);

std::string Repr(const ParticipantAccount& a);

}  // namespace fenwox::common::fenwox
