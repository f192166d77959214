/*
 * Implements the ledger's storage with ordered maps and a movement list. Saving replaces whatever
 * is stored under the same key, and reads return copies, so a changed record takes effect only
 * once it is saved again.
 */
#include "common/fenwox/memory_accounting_dao.h"

#include <fmt/format.h>

namespace fenwox::common::fenwox {

// An unknown participant gets a fresh account instead of an error. It is not stored here, so
// merely looking leaves Accounts() unchanged.
base::Result<ParticipantAccount> MemoryAccountingDao::GetAccount(std::string_view participant) {
  if (auto it = accounts_.find(participant); it != accounts_.end()) return it->second;
  ParticipantAccount fresh;
  fresh.Participant = std::string(participant);
  return fresh;
}

base::Result<Deposit> MemoryAccountingDao::GetDeposit(std::string_view uid) {
  auto it = deposits_.find(uid);
  if (it == deposits_.end()) return base::fail(ErrNoSuchObject);
  return it->second;
}

base::Result<AccountMovement> MemoryAccountingDao::GetMovement(std::string_view key) {
  auto it = movementIndex_.find(key);
  if (it == movementIndex_.end()) return base::fail(ErrNoSuchObject);
  return movements_[it->second];
}

base::Result<Relation> MemoryAccountingDao::GetRelation(std::string_view source, std::string_view target,
                                                        RelationType type) {
  auto it = relations_.find({std::string(source), std::string(target), type});
  if (it == relations_.end()) return base::fail(ErrNoSuchObject);
  return it->second;
}

// A drawn number is used up even if no movement is ever saved under it.
base::Result<std::string> MemoryAccountingDao::NewAccountMovementKey(std::string_view participant) {
  return fmt::format("{}/{}", participant, ++lastKey_);
}

base::Result<void> MemoryAccountingDao::SaveAccount(const ParticipantAccount& account) {
  accounts_.insert_or_assign(account.Participant, account);
  return base::ok();
}

base::Result<void> MemoryAccountingDao::SaveDeposit(std::string_view uid, const Deposit& deposit) {
  deposits_.insert_or_assign(std::string(uid), deposit);
  return base::ok();
}

base::Result<void> MemoryAccountingDao::SaveMovement(const AccountMovement& movement) {
  if (!movement.Key) return base::fail(base::errorf("Account movement without key"));
  // The size is taken before the push, so it is the position the new movement will get: with two
  // stored, a new key maps to 2. For a known key nothing is inserted and the old position is
  // reused, which keeps the index valid.
  auto [it, inserted] = movementIndex_.try_emplace(*movement.Key, movements_.size());
  if (inserted) {
    movements_.push_back(movement);
  } else {
    movements_[it->second] = movement;
  }
  return base::ok();
}

base::Result<void> MemoryAccountingDao::SaveRelation(const Relation& relation) {
  relations_.insert_or_assign({relation.Source, relation.Target, relation.Type}, relation);
  return base::ok();
}

}  // namespace fenwox::common::fenwox
