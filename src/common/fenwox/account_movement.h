// `AccountMovement`: one booking of the market's ledger. It moves money
// between the available balance of one participant account and the blocked
// balance of another (often the same), with the market's fee and the money
// entering or leaving the system (`World`). The four amounts always add up
// to zero, and each movement type fixes the direction of every amount
// (`Validate`). Movements are chained per account through their predecessor
// keys, assigned when the movement is placed.
// Plain values; thread-safe as values are.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "common/fenwox/enums.h"
#include "common/money/money.h"

namespace fenwox::common::fenwox {

struct AccountMovement {
  std::optional<std::string> Key;  // assigned when placed
  base::Time Timestamp;
  AccountMovementType Type = AccountMovementType::DEPOSIT;
  money::Money AvailableDelta;
  std::string AvailableAccount;  // participant address
  std::optional<std::string> AvailablePredecessorKey;
  money::Money BlockedDelta;
  std::string BlockedAccount;  // participant address
  std::optional<std::string> BlockedPredecessorKey;
  money::Money Fee;  // the market's income
  money::Money World;  // money entering (negative) or leaving (positive) the system
  // The record that caused the movement.
  std::optional<std::string> BidKey;
  std::optional<std::string> TxKey;
  std::optional<std::string> DepositKey;
  std::optional<std::string> WithdrawalKey;

  // "DEPOSIT: 1A/UNBLOCKED:BTC 5 1A/BLOCKED:BTC 0 fee:BTC 0 world:BTC -5".
  std::string String() const;
  // Errors: "Currencies mixed: BTC / EUR", "'available' must be > 0, but is
  // BTC 0", "Invalid account movement type <type>", "Sum of amounts is not 0:
  // <sum>".
  base::Result<void> Validate() const;
  // Validate, throwing base::Fault "<String()> doesn't validate: <error>".
  void MustValidate() const;

  friend bool operator==(const AccountMovement&, const AccountMovement&) = default;
};

// Every field named, for log lines.
std::string Repr(const AccountMovement& m);

}  // namespace fenwox::common::fenwox

template <>
struct fmt::formatter<fenwox::common::fenwox::AccountMovement> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fenwox::common::fenwox::AccountMovement& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.String(), ctx);
  }
};
