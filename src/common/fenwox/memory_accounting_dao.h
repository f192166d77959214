// `MemoryAccountingDao`: an AccountingDao that keeps everything in memory,
// for tests and for tools that need a ledger without a database.
//
// It has no transactions of its own: changes take effect at once, so a
// caller that must undo a failed operation copies the dao first (it is a
// plain value). Movement keys are "<participant>/<n>" with n counting up from
// 1 over the whole dao. `Movements` lists the saved movements in the order
// they were saved, which the tests use to check that the books balance.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/fenwox/accounting_dao.h"

namespace fenwox::common::fenwox {

class MemoryAccountingDao : public AccountingDao {
 public:
  base::Result<ParticipantAccount> GetAccount(std::string_view participant) override;
  base::Result<Deposit> GetDeposit(std::string_view uid) override;
  base::Result<AccountMovement> GetMovement(std::string_view key) override;
  base::Result<Relation> GetRelation(std::string_view source, std::string_view target, RelationType type) override;
  base::Result<std::string> NewAccountMovementKey(std::string_view participant) override;

  base::Result<void> SaveAccount(const ParticipantAccount& account) override;
  base::Result<void> SaveDeposit(std::string_view uid, const Deposit& deposit) override;
  // Fails with "Account movement without key" for a movement never placed.
  base::Result<void> SaveMovement(const AccountMovement& movement) override;
  base::Result<void> SaveRelation(const Relation& relation) override;

  // Every saved account, by participant.
  const std::map<std::string, ParticipantAccount, std::less<>>& Accounts() const { return accounts_; }
  // Every saved movement, in the order saved (a movement saved again under
  // its key keeps its place).
  const std::vector<AccountMovement>& Movements() const { return movements_; }

 private:
  std::map<std::string, ParticipantAccount, std::less<>> accounts_;
  std::map<std::string, Deposit, std::less<>> deposits_;
  std::vector<AccountMovement> movements_;
  std::map<std::string, size_t, std::less<>> movementIndex_;  // key -> position in movements_
  std::map<std::tuple<std::string, std::string, RelationType>, Relation> relations_;
  uint64_t lastKey_ = 0;
};

}  // namespace fenwox::common::fenwox
