/*
 * Validates ledger movements and renders them as text. Validation goes from currencies to the
 * type's direction rules and then to the sum, and returns the first failure. The order matters:
 * raw amounts can be added only once they are known to share a currency, and the direction rules
 * limit where the sum can overflow. MustValidate turns the same result into a fault that also
 * shows the movement.
 */
#include "common/fenwox/account_movement.h"

#include <array>
#include <string_view>

#include "base/fault.h"
#include "base/format.h"
#include "common/fenwox/repr.h"

namespace fenwox::common::fenwox {

namespace {

using money::Money;

// How one amount of a movement must compare with zero.
enum class Sign : uint8_t { Negative, NonPositive, Zero, NonNegative, Positive };

// Gives the comparison sign for error messages. The final return is reached only by a value
// outside the enum.
std::string_view relation(Sign s) {
  switch (s) {
    case Sign::Negative: return "<";
    case Sign::NonPositive: return "<=";
    case Sign::Zero: return "=";
    case Sign::NonNegative: return ">=";
    case Sign::Positive: return ">";
  }
  return "?";
}

bool holds(Sign s, int64_t amount) {
  switch (s) {
    case Sign::Negative: return amount < 0;
    case Sign::NonPositive: return amount <= 0;
    case Sign::Zero: return amount == 0;
    case Sign::NonNegative: return amount >= 0;
    case Sign::Positive: return amount > 0;
  }
  return false;
}

// The directions of available, blocked, fee and world for each type.
struct Directions {
  // directionsOf fills these by position, so reordering them silently changes the rules of every
  // type.
  Sign available, blocked, fee, world;
};

// Returns a pointer to a static table that the caller doesn't own, or null when the type has no
// rule, which includes numbers outside the enum.
const Directions* directionsOf(AccountMovementType t) {
  using S = Sign;
  static constexpr Directions deposit{S::Positive, S::Zero, S::Zero, S::Negative};
  static constexpr Directions withdrawal{S::Negative, S::Zero, S::Zero, S::Positive};
  // With fee and world fixed at zero, the sum rule forces the other two amounts to cancel, as in
  // available -5 and blocked +5. A bid of zero passes.
  static constexpr Directions bid{S::NonPositive, S::NonNegative, S::Zero, S::Zero};
  static constexpr Directions release{S::NonNegative, S::NonPositive, S::Zero, S::Zero};
  // The one rule that admits a fee: blocked -5 can split into available 4 and fee 1.
  static constexpr Directions finish{S::NonNegative, S::NonPositive, S::NonNegative, S::Zero};
  switch (t) {
    case AccountMovementType::DEPOSIT: return &deposit;
    case AccountMovementType::WITHDRAWAL: return &withdrawal;
    case AccountMovementType::BID: return &bid;
    case AccountMovementType::BID_REIMBURSE:
    case AccountMovementType::TRANSACTION:
    case AccountMovementType::TRANSACTION_REIMBURSE: return &release;
    case AccountMovementType::TRANSACTION_FINISH: return &finish;
    // Leaves the switch for the null return, so Validate reports this type as invalid.
    case AccountMovementType::WITHDRAWAL_REIMBURSE: break;
  }
  return nullptr;
}

}  // namespace

std::string AccountMovement::String() const {
  return fmt::format("{}: {}/UNBLOCKED:{} {}/BLOCKED:{} fee:{} world:{}", Type, AvailableAccount, AvailableDelta,
                     BlockedAccount, BlockedDelta, Fee, World);
}

base::Result<void> AccountMovement::Validate() const {
  struct Named {
    std::string_view name;
    const Money& amount;
  };
  // The order must match the signs array below, because the two are paired by index.
  const std::array<Named, 4> amounts{{
      {"available", AvailableDelta},
      {"blocked", BlockedDelta},
      {"fee", Fee},
      {"world", World},
  }};

  const Money* first = nullptr;
  for (const auto& a : amounts) {
    // Zero amounts are skipped, so an unused amount may carry a different currency, such as BTC 0
    // beside EUR 5.
    if (a.amount.Amount == 0) continue;
    if (first == nullptr) {
      first = &a.amount;
    } else if (a.amount.Currency != first->Currency) {
      return base::fail(base::errorf("Currencies mixed: {} / {}", first->Currency, a.amount.Currency));
    }
  }

  const Directions* d = directionsOf(Type);
  if (d == nullptr) return base::fail(base::errorf("Invalid account movement type {}", Type));
  const std::array<Sign, 4> signs{d->available, d->blocked, d->fee, d->world};
  for (size_t i = 0; i < amounts.size(); ++i) {
    if (!holds(signs[i], amounts[i].amount.Amount)) {
      return base::fail(base::errorf("'{}' must be {} 0, but is {}", amounts[i].name, relation(signs[i]),
                                     amounts[i].amount));
    }
  }

  // A partial sum beyond 64 bits is not zero either; the message then shows
  // the 64-bit amount nearest to it.
  int64_t sum = 0;
  bool overflow = false;
  for (const auto& a : amounts) {
    // On overflow the builtin stores the wrapped value, so INT64_MAX twice would leave -2; the
    // limit on the side of the added amount replaces it. After the direction checks only adding
    // the fee can overflow: available and blocked never share a sign, and world is non-zero only
    // opposite to available with the others zero.
    if (__builtin_add_overflow(sum, a.amount.Amount, &sum)) {
      overflow = true;
      sum = a.amount.Amount > 0 ? INT64_MAX : INT64_MIN;
      break;
    }
  }
  if (sum != 0 || overflow) {
    // first can't be null here, since a non-zero sum or an overflow needs at least one non-zero
    // amount.
    return base::fail(base::errorf("Sum of amounts is not 0: {}", Money{sum, first->Currency}));
  }
  return base::ok();
}

void AccountMovement::MustValidate() const {
  if (auto r = Validate(); !r) base::fault("{} doesn't validate: {}", String(), r.error());
}

// Optional keys that are unset print as nil, which keeps them apart from empty strings.
std::string Repr(const AccountMovement& m) {
  return ReprBuilder("fenwox.AccountMovement")
      .field("Key", reprOptional(m.Key))
      .field("Timestamp", reprTime(m.Timestamp))
      .field("Type", String(m.Type))
      .field("AvailableDelta", money::Repr(m.AvailableDelta))
      .field("AvailableAccount", base::quote(m.AvailableAccount))
      .field("AvailablePredecessorKey", reprOptional(m.AvailablePredecessorKey))
      .field("BlockedDelta", money::Repr(m.BlockedDelta))
      .field("BlockedAccount", base::quote(m.BlockedAccount))
      .field("BlockedPredecessorKey", reprOptional(m.BlockedPredecessorKey))
      .field("Fee", money::Repr(m.Fee))
      .field("World", money::Repr(m.World))
      .field("BidKey", reprOptional(m.BidKey))
      .field("TxKey", reprOptional(m.TxKey))
      .field("DepositKey", reprOptional(m.DepositKey))
      .field("WithdrawalKey", reprOptional(m.WithdrawalKey))
      .done();
}

}  // namespace fenwox::common::fenwox
