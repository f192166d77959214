#include "market/held_polls.h"

#include <fmt/format.h>

#include "base/stream.h"
#include "net/reply.h"

namespace fenwox::market {

namespace {

char keyKind(HeldPolls::EntityKind kind) { return kind == HeldPolls::EntityKind::Bid ? 'b' : 't'; }

void applied(net::DeferredAnswer& a, std::chrono::seconds wait) {
  a.header().set("Preference-Applied", fmt::format("wait={}", wait.count()));
}

void answerNotModified(net::DeferredAnswer& a, const std::string& etag, std::chrono::seconds wait) {
  applied(a, wait);
  a.header().set("ETag", etag);
  a.writeHeader(304);
  a.complete();
}

void answerRecord(net::DeferredAnswer& a, const StoredJSON& rec, std::chrono::seconds wait) {
  applied(a, wait);
  a.header().set("ETag", rec.etag);
  a.header().set("Content-Type", "application/json");
  a.header().set("Content-Length", std::to_string(rec.json.size()));
  a.writeHeader(200);
  // A deferred answer is held whole, up to a bound; a record beyond it (a
  // bid with a huge article) cuts the connection, and the client's next
  // poll, whose tag is no longer current, is answered at once.
  if (!base::writeString(a, rec.json)) a.abort();
  a.complete();
}

}  // namespace

HeldPolls::HeldPolls(MarketStore& store, MarketMetrics& metrics, Options options)
    : store_(store), metrics_(metrics), options_(std::move(options)) {
  task_ = base::spawn("market held polls", [this] { run(); });
}

HeldPolls::~HeldPolls() { stop(); }

size_t HeldPolls::size() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool HeldPolls::hold(Poll poll, std::shared_ptr<net::DeferredAnswer> answer) {
  std::string key = keyKind(poll.kind) + poll.id;
  base::Context client = answer->context();
  uint64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || waiters_.size() >= options_.maxPolls) return false;
    n = next_++;
    auto deadline = Clock::now() + poll.wait;
    bool earliest = deadlines_.empty() || deadline < deadlines_.begin()->first;
    waiters_.emplace(n, Waiter{key, poll.etag, poll.wait, deadline, std::move(answer), nullptr});
    byKey_[key].insert(n);
    deadlines_.emplace(deadline, n);
    metrics_.heldPolls().set(static_cast<int64_t>(waiters_.size()));
    if (earliest) wakeTask_.notify_one();
  }
  // Outside the lock: the callback takes it, and runs at once when the
  // client is gone already.
  base::StopHook hook = client.onCancel([this, n] { cancelled(n); });
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiters_.find(n); it != waiters_.end()) it->second.hook = std::move(hook);
  }
  hook.reset();  // the waiter was answered meanwhile: its callback goes here, outside the lock

  // The record may have changed after the route read its tag and before the
  // waiter was registered: such a change was reported to no one, so look.
  auto current = poll.kind == EntityKind::Bid ? store_.BidETag(poll.id) : store_.TransactionETag(poll.id);
  if (!current || !*current || **current != poll.etag) {
    std::lock_guard lock(mutex_);
    if (waiters_.contains(n)) {
      changed_.insert(key);
      wakeTask_.notify_one();
    }
  }
  return true;
}

void HeldPolls::changed(EntityKind kind, const std::string& id) {
  std::string key = keyKind(kind) + id;
  std::lock_guard lock(mutex_);
  if (!byKey_.contains(key)) return;  // no one waits on it
  changed_.insert(std::move(key));
  wakeTask_.notify_one();
}

HeldPolls::Waiter HeldPolls::takeLocked(uint64_t n) {
  auto it = waiters_.find(n);
  Waiter w = std::move(it->second);
  waiters_.erase(it);
  if (auto k = byKey_.find(w.key); k != byKey_.end()) {
    k->second.erase(n);
    if (k->second.empty()) byKey_.erase(k);
  }
  deadlines_.erase({w.deadline, n});
  metrics_.heldPolls().set(static_cast<int64_t>(waiters_.size()));
  return w;
}

std::vector<HeldPolls::Waiter> HeldPolls::takeExpiredLocked(Clock::time_point now) {
  std::vector<Waiter> out;
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) out.push_back(takeLocked(deadlines_.begin()->second));
  return out;
}

void HeldPolls::wake(const std::string& key) {
  std::string id = key.substr(1);
  // Read once for every waiter of the record.
  auto rec = key[0] == 'b' ? store_.BidJSON(id) : store_.TransactionJSON(id);
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    auto k = byKey_.find(key);
    if (k == byKey_.end()) return;
    std::vector<uint64_t> ns;
    for (uint64_t n : k->second) {
      // One that came with the new tag waits on.
      if (!rec || !*rec || waiters_.at(n).etag != (*rec)->etag) ns.push_back(n);
    }
    for (uint64_t n : ns) woken.push_back(takeLocked(n));
  }
  if (woken.empty()) return;
  if (!rec) options_.logger.Printf("Internal error: {}", rec.error().message());
  // Counted before the answers go: whoever reads one sees it counted.
  metrics_.heldPollWakes().add(woken.size());
  for (auto& w : woken) {
    if (!rec) {
      net::writeError(*w.answer, "Internal error", 500);
      w.answer->complete();
    } else if (!*rec) {  // records are never removed; answered as a fresh poll would be
      net::writeError(*w.answer, key[0] == 'b' ? "No such bid" : "No such transaction", 404);
      w.answer->complete();
    } else {
      answerRecord(*w.answer, **rec, w.wait);
    }
  }
  // The waiters' hooks go with them, outside the lock.
}

void HeldPolls::cancelled(uint64_t n) {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.contains(n)) return;
    w.emplace(takeLocked(n));
    if (w->hook) {
      retired_.push_back(std::move(w->hook));
      wakeTask_.notify_one();
    }
  }
  // A client still there (the server stops) hears that nothing changed so far.
  answerNotModified(*w->answer, w->etag, w->wait);
}

void HeldPolls::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    bool expiredNow = !deadlines_.empty() && deadlines_.begin()->first <= Clock::now();
    if (changed_.empty() && retired_.empty() && !expiredNow) {
      // Woken by each change, hook to drop, earlier deadline or stop, then
      // looks again (the earliest deadline may be another one by then).
      if (deadlines_.empty()) {
        wakeTask_.wait(lock);
      } else {
        // A copy: the wait reads it again after waking, when the waiter may be gone.
        const Clock::time_point earliest = deadlines_.begin()->first;
        wakeTask_.wait_until(lock, earliest);
      }
      continue;
    }
    std::vector<base::StopHook> retired;
    retired.swap(retired_);
    std::vector<std::string> keys(changed_.begin(), changed_.end());
    changed_.clear();
    lock.unlock();
    retired.clear();
    // Changes first: a waiter whose record changed as its time ran out gets the change.
    for (const auto& key : keys) wake(key);
    lock.lock();
    std::vector<Waiter> expired = takeExpiredLocked(Clock::now());
    lock.unlock();
    for (auto& w : expired) answerNotModified(*w.answer, w.etag, w.wait);
    expired.clear();
    lock.lock();
  }
}

void HeldPolls::stop() {
  std::vector<Waiter> left;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [n, w] : waiters_) left.push_back(std::move(w));
    waiters_.clear();
    byKey_.clear();
    deadlines_.clear();
    changed_.clear();
    metrics_.heldPolls().set(0);
    wakeTask_.notify_one();
  }
  task_.join();
  for (auto& w : left) answerNotModified(*w.answer, w.etag, w.wait);
  left.clear();  // their hooks: a callback under way ends first
  std::vector<base::StopHook> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
}

}  // namespace fenwox::market
