// `Account`: one balance of a participant account (available or blocked) as
// the ledger changes it, and `participantAccountPart`, the view of one of the
// two amounts of a `ParticipantAccount`.
//
// Both balances of a participant account share one currency. A non-zero delta
// may switch that currency only while the account is empty (both amounts
// zero), and no delta may take a balance below zero.
// A view refers to an account it does not own: the account must outlive it.
// Not thread-safe; the ledger runs inside one storage transaction.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "common/money/money.h"

namespace fenwox::common::fenwox {

struct ParticipantAccount;

class Account {
 public:
  virtual ~Account() = default;
  // Adds `delta` to the balance, or fails with "Can't apply delta of <delta>
  // to balance of <balance>" and changes nothing.
  virtual base::Result<void> Apply(const money::Money& delta) = 0;
  // Whether Apply(delta) would succeed.
  virtual bool CanApply(const money::Money& delta) const = 0;
  virtual money::Money GetBalance() const = 0;
  virtual const std::optional<std::string>& GetLastMovementKey() const = 0;
};

// One of the two amounts of a participant account.
class participantAccountPart final : public Account {
 public:
  enum class Part { Available, Blocked };
  participantAccountPart(ParticipantAccount& account, Part part) : account_(&account), part_(part) {}

  base::Result<void> Apply(const money::Money& delta) override;
  bool CanApply(const money::Money& delta) const override;
  money::Money GetBalance() const override;
  const std::optional<std::string>& GetLastMovementKey() const override;

 private:
  int64_t& amount() const;

  ParticipantAccount* account_;
  Part part_;
};

}  // namespace fenwox::common::fenwox
