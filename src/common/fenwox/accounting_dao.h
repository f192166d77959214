// `AccountingDao`: the storage the ledger rules run against: participant
// accounts, account movements, deposits and relations.
//
// Every operation runs inside one storage transaction that the caller opens
// and commits (or discards after an error); the ledger itself neither locks
// nor commits. Records go in and come out as values. Lookups of a record
// that does not exist fail with the distinct ErrNoSuchObject, except
// `GetAccount`: a participant without a saved account has an empty one (no
// movement yet, zero balances in bitcoin). A `GetAccount` after a
// `SaveAccount` of the same participant, in the same transaction, returns
// the saved state.
//
// Thread-safety: an implementation serves one transaction at a time; callers
// do not share one object between threads without their own lock.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "common/fenwox/account.h"
#include "common/fenwox/account_documents.h"
#include "common/fenwox/account_movement.h"
#include "common/fenwox/enums.h"
#include "common/fenwox/ledger_errors.h"

namespace fenwox::common::fenwox {

class AccountingDao {
 public:
  virtual ~AccountingDao() = default;

  // The participant's account; an empty one (Participant set, no
  // LastMovementKey, BTC, zero amounts) if none was saved.
  virtual base::Result<ParticipantAccount> GetAccount(std::string_view participant) = 0;
  // The deposit saved under `uid`, or ErrNoSuchObject.
  virtual base::Result<Deposit> GetDeposit(std::string_view uid) = 0;
  // The movement with this key, or ErrNoSuchObject.
  virtual base::Result<AccountMovement> GetMovement(std::string_view key) = 0;
  // The relation of this type from source to target, or ErrNoSuchObject.
  virtual base::Result<Relation> GetRelation(std::string_view source, std::string_view target,
                                             RelationType type) = 0;
  // A key no movement has had, for a movement of this participant.
  virtual base::Result<std::string> NewAccountMovementKey(std::string_view participant) = 0;

  // Inserts or replaces the account of account.Participant.
  virtual base::Result<void> SaveAccount(const ParticipantAccount& account) = 0;
  // Inserts or replaces the deposit under `uid`.
  virtual base::Result<void> SaveDeposit(std::string_view uid, const Deposit& deposit) = 0;
  // Stores a placed movement under its Key (which is set).
  virtual base::Result<void> SaveMovement(const AccountMovement& movement) = 0;
  // Inserts or replaces the relation of (Source, Target, Type).
  virtual base::Result<void> SaveRelation(const Relation& relation) = 0;
};

// A storage that keeps changes in memory until `Flush` writes them out
// (within the caller's transaction).
class CachedAccountingDao : public AccountingDao {
 public:
  virtual base::Result<void> Flush() = 0;
};

}  // namespace fenwox::common::fenwox
