#include "client/engine/activity_manager.h"

#include <algorithm>
#include <utility>

#include "base/crypto_rand.h"
#include "base/fault.h"
#include "client/engine/mandate.h"
#include "client/engine/trade.h"
#include "oxel/ram/storage.h"

namespace fenwox::client {

ActivityManager::ActivityManager() : ActivityManager(oxel::ram::NewRamStorage(kStorageCapacity)) {}

ActivityManager::ActivityManager(std::shared_ptr<oxel::BoundedStorage> storage, base::Logger root,
                                 base::Reader* random)
    : logger_(root.New("ActivityManager")),
      storage_(std::move(storage)),
      random_(random ? *random : base::cryptoRand()) {}

ActivityManager::~ActivityManager() = default;

void ActivityManager::SetTokenLimits(int64_t numUnmatchedBids, int64_t numTransmittingBids) {
  std::lock_guard lock(mutex_);
  numUnmatchedBids_ = numUnmatchedBids;
  numTransmittingBids_ = numTransmittingBids;
}

int64_t ActivityManager::NumUnmatchedBids() const {
  std::lock_guard lock(mutex_);
  return numUnmatchedBids_;
}

int64_t ActivityManager::NumTransmittingBids() const {
  std::lock_guard lock(mutex_);
  return numTransmittingBids_;
}

void ActivityManager::SetOwnPorts(OwnPorts ports) {
  std::lock_guard lock(mutex_);
  ownPorts_ = ports;
}

OwnPorts ActivityManager::GetOwnPorts() const {
  std::lock_guard lock(mutex_);
  return ownPorts_;
}

ActivityKey ActivityManager::NewKey() {
  std::lock_guard lock(mutex_);
  return nextKey_++;
}

void ActivityManager::startClearance(ActivityKey key, const std::optional<Money>& price) {
  base::Time now = base::Time::now();
  std::shared_ptr<Activity> activity;
  {
    std::lock_guard lock(mutex_);
    auto it = activities_.find(key);
    if (it == activities_.end()) return;
    activity = it->second;
    // Cleared under the manager's lock, so that no sell registering now can
    // match the buy between its work's arrival and this offer.
    if (!activity->GetTrade().endAwaitingWork()) return;
    offerLocked(key, activity, price.has_value(), now);
  }
  if (price) activity->Publish(*price);
}

base::Result<common::fenwox::Tkey> ActivityManager::NewResultKey() {
  common::fenwox::Tkey resultKey;
  if (auto r = base::readFull(random_, std::span<char>(reinterpret_cast<char*>(resultKey.data()), resultKey.size()));
      !r) {
    return base::fail(r.error());
  }
  return resultKey;
}

void ActivityManager::Register(std::shared_ptr<Activity> activity, bool skipMandates) {
  ActivityKey key = activity->GetKey();
  registerActivity(key, std::move(activity), skipMandates);
}

void ActivityManager::registerActivity(ActivityKey key, std::shared_ptr<Activity> activity, bool skipMandates) {
  base::Time now = base::Time::now();
  bool awaitingWork = activity->GetTrade().awaitingWork();
  std::lock_guard lock(mutex_);
  activities_[key] = activity;
  if (awaitingWork) return;
  try {
    offerLocked(key, activity, skipMandates, now);
  } catch (...) {
    activities_.erase(key);  // its creator never gets it, so nobody would dispose it
    throw;
  }
}

void ActivityManager::offerLocked(ActivityKey key, const std::shared_ptr<Activity>& activity, bool skipMandates,
                                  const base::Time& now) {
  Trade& t = activity->GetTrade();
  for (auto& [otherKey, other] : activities_) {
    if (otherKey == key) continue;
    Trade& u = other->GetTrade();
    if (u.article() != t.article() || u.bidType() == t.bidType()) continue;
    // One hand-off for the pair, taken by each trade under its own lock, one
    // after the other. The new trade takes it first: only a concurrent
    // Publish can change it now (its Dispose waits for the manager's lock,
    // and its own task does not wait on it yet), and if that happened the
    // candidate must stay free. If the candidate no longer waits, the new
    // trade gives the hand-off back and goes on.
    auto handoff = t.bidType() == BidType::BUY ? std::make_shared<LocalHandoff>(key, otherKey)
                                               : std::make_shared<LocalHandoff>(otherKey, key);
    if (!t.acceptLocalMatch(handoff)) return;
    if (!u.acceptLocalMatch(handoff)) {
      t.withdrawLocalMatch(handoff);
      continue;
    }
    logger_.Printf("Local match: #{} (new) - #{} (old)", key, otherKey);
    return;
  }
  if (skipMandates) return;
  for (auto it = mandates_.begin(); it != mandates_.end();) {
    bool applied = it->second->Apply(*activity, now);
    if (it->second->Expired()) {
      it = mandates_.erase(it);
    } else {
      ++it;
    }
    if (applied) break;
  }
}

void ActivityManager::unregister(ActivityKey key) {
  std::shared_ptr<Activity> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = activities_.find(key);
  if (it == activities_.end()) return;
  if (history_.size() >= kHistorySize) {
    dropped = std::move(history_.front());
    history_.pop_front();
  }
  history_.push_back(std::move(it->second));
  activities_.erase(it);
}

std::vector<std::shared_ptr<Activity>> ActivityManager::GetActivities() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Activity>> out;
  out.reserve(activities_.size() + history_.size());
  for (const auto& [k, a] : activities_) out.push_back(a);
  out.insert(out.end(), history_.begin(), history_.end());
  return out;
}

std::vector<std::shared_ptr<Activity>> ActivityManager::GetActivitiesSorted() const {
  auto out = GetActivities();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->GetKey() < b->GetKey(); });
  return out;
}

std::shared_ptr<Activity> ActivityManager::GetActivityByKey(ActivityKey key) const {
  std::lock_guard lock(mutex_);
  auto it = activities_.find(key);
  return it == activities_.end() ? nullptr : it->second;
}

std::map<ActivityKey, std::shared_ptr<Mandate>> ActivityManager::GetMandates() const {
  std::lock_guard lock(mutex_);
  return mandates_;
}

void ActivityManager::RegisterMandate(ActivityKey key, std::shared_ptr<Mandate> mandate) {
  {
    std::lock_guard lock(mutex_);
    mandates_[key] = mandate;
  }
  auto activities = GetActivities();
  base::Time now = base::Time::now();
  for (const auto& a : activities) {
    if (a->GetState().Accepted) continue;
    mandate->Apply(*a, now);
    if (mandate->Expired()) UnregisterMandate(key);
  }
}

bool ActivityManager::UnregisterMandate(ActivityKey key) {
  std::lock_guard lock(mutex_);
  return mandates_.erase(key) > 0;
}

base::Result<void> ActivityManager::checkoutToken(const base::Context& ctx, const std::string& pool, int64_t limit) {
  std::shared_ptr<TokenPool> p;
  {
    std::lock_guard lock(mutex_);
    auto it = bidTokens_.find(pool);
    if (it == bidTokens_.end()) {
      // A negative limit cannot make a pool; it is reported rather than
      // making every checkout wait forever.
      if (limit < 0) return base::fail(base::errorf("Invalid number of tokens for {}: {}", pool, limit));
      it = bidTokens_.emplace(pool, std::make_shared<TokenPool>(limit)).first;
    }
    p = it->second;
  }
  return p->take(ctx);
}

void ActivityManager::returnToken(const std::string& pool) {
  std::shared_ptr<TokenPool> p;
  {
    std::lock_guard lock(mutex_);
    auto it = bidTokens_.find(pool);
    if (it == bidTokens_.end()) base::fault("Token returned to unknown pool {}", pool);
    p = it->second;
  }
  p->give();
}

}  // namespace fenwox::client
