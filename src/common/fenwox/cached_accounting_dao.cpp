/*
 * Keeps a map of accounts by participant and a list of those whose latest state the backing
 * storage has not yet received. Reads fill the map, saves update it and list the participant, and
 * a flush works through the list. Between calls an account's flag is set exactly when it is on the
 * list.
 */
#include "common/fenwox/cached_accounting_dao.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fenwox::common::fenwox {

namespace {

class cachedAccountingDao final : public CachedAccountingDao {
 public:
  explicit cachedAccountingDao(AccountingDao& backing) : backing_(backing) {}

  base::Result<ParticipantAccount> GetAccount(std::string_view participant) override {
    if (auto it = accounts_.find(participant); it != accounts_.end()) return it->second.account;
    auto a = backing_.GetAccount(participant);
    // A failed read is not remembered, so the next call asks the backing storage again.
    if (!a) return a;
    // Enters as not dirty, so an account that was only read is not written by a flush.
    accounts_.emplace(std::string(participant), entry{*a, false});
    return a;
  }

  base::Result<void> SaveAccount(const ParticipantAccount& account) override {
    // `try_emplace` leaves an existing entry alone, hence the assignment below. A new entry starts
    // with the flag off so that the next step lists it too.
    auto [it, inserted] = accounts_.try_emplace(account.Participant, entry{account, false});
    if (!inserted) it->second.account = account;
    // Lists an account once however often it is saved: saves of 1A, 1B, 1A give the list 1A, 1B.
    if (!it->second.dirty) {
      it->second.dirty = true;
      dirty_.push_back(it->first);
    }
    return base::ok();
  }

  base::Result<void> Flush() override {
    // On an error the accounts not yet written stay dirty.
    size_t done = 0;
    base::Result<void> result;
    for (; done < dirty_.size(); ++done) {
      entry& e = accounts_.at(dirty_[done]);
      result = backing_.SaveAccount(e.account);
      // `done` now counts the accounts written. If the second of three fails it is 1, so one name
      // is erased below and two wait for the next flush.
      if (!result) break;
      e.dirty = false;
    }
    dirty_.erase(dirty_.begin(), dirty_.begin() + static_cast<std::ptrdiff_t>(done));
    return result;
  }

  base::Result<Deposit> GetDeposit(std::string_view uid) override { return backing_.GetDeposit(uid); }
  base::Result<AccountMovement> GetMovement(std::string_view key) override { return backing_.GetMovement(key); }
  base::Result<Relation> GetRelation(std::string_view source, std::string_view target, RelationType type) override {
    return backing_.GetRelation(source, target, type);
  }
  base::Result<std::string> NewAccountMovementKey(std::string_view participant) override {
    return backing_.NewAccountMovementKey(participant);
  }
  base::Result<void> SaveDeposit(std::string_view uid, const Deposit& deposit) override {
    return backing_.SaveDeposit(uid, deposit);
  }
  base::Result<void> SaveMovement(const AccountMovement& movement) override {
    return backing_.SaveMovement(movement);
  }
  base::Result<void> SaveRelation(const Relation& relation) override { return backing_.SaveRelation(relation); }

 private:
  struct entry {
    ParticipantAccount account;
    bool dirty;  // saved since the last Flush
  };
  AccountingDao& backing_;
  std::map<std::string, entry, std::less<>> accounts_;  // every account read or saved
  std::vector<std::string> dirty_;  // the dirty accounts, in the order first saved
};

}  // namespace

std::unique_ptr<CachedAccountingDao> NewCachedAccountingDao(AccountingDao& backing) {
  return std::make_unique<cachedAccountingDao>(backing);
}

}  // namespace fenwox::common::fenwox
