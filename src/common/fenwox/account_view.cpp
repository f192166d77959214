/*
 * Reads and changes one of an account's two balances, available or blocked, through a pointer to
 * the account. Apply relies on CanApply for every check and changes nothing when refused. Both
 * balances share one currency.
 */
#include "common/fenwox/account_view.h"

#include "common/fenwox/account.h"

namespace fenwox::common::fenwox {

// Returns a reference into the account itself, so Apply can add to it directly.
int64_t& participantAccountPart::amount() const {
  return part_ == Part::Available ? account_->AvailableAmount : account_->BlockedAmount;
}

money::Money participantAccountPart::GetBalance() const { return money::Money{amount(), account_->Currency}; }

const std::optional<std::string>& participantAccountPart::GetLastMovementKey() const {
  return account_->LastMovementKey;
}

bool participantAccountPart::CanApply(const money::Money& delta) const {
  // A zero delta passes whatever its currency, unless the balance is already negative.
  if (delta.Amount == 0) return amount() >= 0;
  // Only an account with both balances at zero may change currency; otherwise the other balance
  // would be relabelled.
  bool empty = account_->AvailableAmount == 0 && account_->BlockedAmount == 0;
  if (delta.Currency != account_->Currency && !empty) return false;
  int64_t sum = 0;
  // A sum beyond 64 bits cannot be represented and is refused like a
  // negative one.
  if (__builtin_add_overflow(amount(), delta.Amount, &sum)) return false;
  return sum >= 0;
}

base::Result<void> participantAccountPart::Apply(const money::Money& delta) {
  if (!CanApply(delta)) {
    return base::fail(base::errorf("Can't apply delta of {} to balance of {}", delta, GetBalance()));
  }
  if (delta.Amount != 0) {
    account_->Currency = delta.Currency;
    amount() += delta.Amount;
  }
  return base::ok();
}

}  // namespace fenwox::common::fenwox
