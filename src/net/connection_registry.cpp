/*
 * Keeps one list entry per connection and splices it between the lists of entries_, so the
 * iterator a Slot holds stays valid through every change of state until release erases the entry.
 * Both admit and tryAdmit free a place by cutting the front of the idle list, else of the reading
 * list, and finish in admitLocked. Functions named Locked expect mutex_ to be held, and cut
 * actions and onRoom_ run under it too.
 */
#include "net/connection_registry.h"

#include <cstdint>
#include <utility>

namespace fenwox::net {

namespace {

// The remote host of "ip:port" or "[v6]:port": what one client's
// connections share.
std::string hostOf(const std::string& remote) {
  auto hp = splitHostPort(remote);
  return hp ? hp->first : remote;
}

}  // namespace

// The source is left with a null registry, so the entry is released only once.
ConnectionRegistry::Slot::Slot(Slot&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), it_(other.it_) {}

ConnectionRegistry::Slot& ConnectionRegistry::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (registry_ != nullptr) registry_->release(it_);
    registry_ = std::exchange(other.registry_, nullptr);
    it_ = other.it_;
  }
  return *this;
}

ConnectionRegistry::Slot::~Slot() {
  if (registry_ != nullptr) registry_->release(it_);
}

bool ConnectionRegistry::Slot::enter(State state) { return registry_ != nullptr && registry_->enter(it_, state); }

// Zero becomes SIZE_MAX, so the comparisons elsewhere need no case for no limit.
ConnectionRegistry::ConnectionRegistry(size_t maxConnections, size_t maxHeaderPendingPerAddress)
    : maxConnections_(maxConnections == 0 ? SIZE_MAX : maxConnections),
      maxPendingPerAddress_(maxHeaderPendingPerAddress == 0 ? SIZE_MAX : maxHeaderPendingPerAddress) {}

ConnectionRegistry::Place ConnectionRegistry::placeOf(State s) {
  switch (s) {
    case State::Idle:
      return IdlePlace;
    case State::ReadingHeader:
      return ReadingPlace;
    case State::Busy:
      break;
  }
  return BusyPlace;
}

size_t ConnectionRegistry::heldLocked() const {
  // Entries in CutPlace are left out: a cut connection frees its place at once, though its Slot
  // may live on.
  return entries_[IdlePlace].size() + entries_[ReadingPlace].size() + entries_[BusyPlace].size();
}

bool ConnectionRegistry::roomLocked() const {
  return heldLocked() < maxConnections_ || !entries_[IdlePlace].empty() || !entries_[ReadingPlace].empty();
}

size_t ConnectionRegistry::held() const {
  std::lock_guard g(mutex_);
  return heldLocked();
}

void ConnectionRegistry::wakeLocked() {
  // Only the accept loop ever waits; a state change costs no wake-up
  // while it does not.
  if (waiters_ > 0) changed_.notify_all();
  if (roomWanted_ && (closed_ || roomLocked())) {
    // Cleared before the call, so one refused tryAdmit brings at most one callback.
    roomWanted_ = false;
    if (onRoom_) onRoom_();
  }
}

void ConnectionRegistry::moveLocked(Entries::iterator it, Place to) {
  Place from = it->place;
  // The pending iterator is valid only while the entry is in ReadingPlace, so it is erased before
  // the place changes.
  if (from == ReadingPlace) {
    auto a = pendingByAddress_.find(it->address);
    a->second.erase(it->pending);
    if (a->second.empty()) pendingByAddress_.erase(a);
  }
  entries_[to].splice(entries_[to].end(), entries_[from], it);
  it->place = to;
  if (to == ReadingPlace) {
    auto& pending = pendingByAddress_[it->address];
    it->pending = pending.insert(pending.end(), it);
    it->readingSince = std::chrono::steady_clock::now();
  }
}

void ConnectionRegistry::cutLocked(Entries::iterator it) {
  // Moved first, so that wakeLocked already counts the freed place.
  moveLocked(it, CutPlace);
  it->cut();  // a shutdown: its task's wait ends at once
  wakeLocked();
}

void ConnectionRegistry::boundAddressLocked(const std::string& address) {
  auto a = pendingByAddress_.find(address);
  if (a == pendingByAddress_.end() || a->second.size() <= maxPendingPerAddress_) return;
  Entries::iterator oldest = a->second.front();
  // The list is oldest first, so a young front means no reader is slow. With a bound of 2, a third
  // reader arriving 100 ms after the first cuts nothing; at 250 ms it cuts the first.
  if (std::chrono::steady_clock::now() - oldest->readingSince >= kSlowHeader) cutLocked(oldest);
}

bool ConnectionRegistry::waitForRoom() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  changed_.wait(lock, [&] { return closed_ || roomLocked(); });
  --waiters_;
  // True reserves nothing; admit checks again under the lock.
  return !closed_;
}

std::optional<ConnectionRegistry::Slot> ConnectionRegistry::admit(std::shared_ptr<Conn> conn) {
  std::string address = hostOf(conn->remoteAddr());
  // The captured pointer keeps the Conn alive at least until its entry is erased.
  auto cut = [conn] { (void)conn->abort(); };
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return std::nullopt;
    if (heldLocked() < maxConnections_) break;
    if (!entries_[IdlePlace].empty()) {
      cutLocked(entries_[IdlePlace].begin());
    } else if (!entries_[ReadingPlace].empty()) {
      cutLocked(entries_[ReadingPlace].begin());
    } else {
      // Every connection became busy since the wait for room.
      ++waiters_;
      // A wake-up proves nothing by itself, so the loop checks closed_ and the count again.
      changed_.wait(lock);
      --waiters_;
    }
  }
  return admitLocked(std::move(address), std::move(cut));
}

ConnectionRegistry::Slot ConnectionRegistry::admitLocked(std::string address, std::function<void()> cut) {
  // Entered through the busy list so that moveLocked files it by address.
  auto& busy = entries_[BusyPlace];
  auto it = busy.insert(busy.end(), Entry{std::move(cut), std::move(address), BusyPlace, {}, {}});
  moveLocked(it, ReadingPlace);
  // The new reader counts but is never the one cut: the bound is at least 1, so a list beyond it
  // has an older front.
  boundAddressLocked(it->address);
  return Slot(this, it);
}

std::optional<ConnectionRegistry::Slot> ConnectionRegistry::tryAdmit(const std::string& remoteAddr,
                                                                     std::function<void()> cut) {
  std::string address = hostOf(remoteAddr);
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  // One cut is enough, since the count never passes the bound: 3 of 3 held becomes 2.
  if (heldLocked() >= maxConnections_) {
    if (!entries_[IdlePlace].empty()) {
      cutLocked(entries_[IdlePlace].begin());
    } else if (!entries_[ReadingPlace].empty()) {
      cutLocked(entries_[ReadingPlace].begin());
    } else {
      roomWanted_ = true;
      return std::nullopt;
    }
  }
  return admitLocked(std::move(address), std::move(cut));
}

bool ConnectionRegistry::cutForRoom() {
  std::lock_guard lock(mutex_);
  for (Place p : {IdlePlace, ReadingPlace}) {
    if (!entries_[p].empty()) {
      cutLocked(entries_[p].begin());
      return true;
    }
  }
  return false;
}

void ConnectionRegistry::onRoom(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  onRoom_ = std::move(fn);
}

bool ConnectionRegistry::enter(Entries::iterator it, State state) {
  std::lock_guard g(mutex_);
  if (it->place == CutPlace) return false;
  Place to = placeOf(state);
  // Repeating a state keeps the position in the list and readingSince, so a reader cannot renew
  // its time.
  if (it->place == to) return true;
  moveLocked(it, to);
  if (to == ReadingPlace) boundAddressLocked(it->address);
  if (to != BusyPlace) wakeLocked();  // it can be cut now
  return true;
}

void ConnectionRegistry::release(Entries::iterator it) {
  std::lock_guard g(mutex_);
  if (it->place == ReadingPlace) moveLocked(it, CutPlace);  // leaves its address's list
  entries_[it->place].erase(it);
  wakeLocked();
}

void ConnectionRegistry::close() {
  std::lock_guard g(mutex_);
  closed_ = true;
  changed_.notify_all();
  // Keeps a later release from calling onRoom_ after the close.
  roomWanted_ = false;
}

}  // namespace fenwox::net
