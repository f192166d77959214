// ConnectionRegistry: the connections a server holds, what each is doing,
// and which of them it cuts so that a new client is never kept out by idle
// or slow ones.
//
// A connection is in one of three states: idle between requests (no byte of
// its next request read), reading a request header, or busy (its handler
// runs, or an answer of it is still being written or completed by another
// task). At most `maxConnections` are held. A new connection is admitted by
// making room: the connection idle longest is cut, else the one that has been
// reading its header longest. A busy connection is never cut for room; only
// when every held connection is busy does admission wait, until one ends or
// becomes idle. Besides, one remote address (host without port) may hold at
// most `maxHeaderPendingPerAddress` connections that read a header: beyond
// it, the one of that address that has been reading longest is cut, once it
// has been reading for `kSlowHeader` (a burst of honest connections from one
// busy host, all just accepted, is no slow sender). Only connections in the
// middle of a header count, so the many honest clients of one host (their
// pooled idle connections, their running requests) are not limited by it,
// and cutting the oldest lets the fresh, fast ones through.
//
// Cutting calls the connection's cut action (for the threaded server's
// connections, Conn::abort: its task's blocking read or write ends at once
// and the task then drops its Slot; an event loop's connection posts its
// close to its loop). A cut
// connection's state does not change any more (`enter` says false), so a
// handler never starts on a connection that was cut while its header was
// being parsed. Bookkeeping is one entry per connection in one list per
// state, ordered by the time it entered that state, and, while it reads a
// header, one place in its address's list; all operations are O(1) apart
// from the wait.
//
// An event loop, which must not block, admits with `tryAdmit` instead and
// learns of room through the callback given to `onRoom`.
//
// Thread-safe: `waitForRoom`, `admit`, `tryAdmit`, `cutForRoom`, `onRoom`,
// `close` and `held` from any task; a Slot belongs to its connection's task
// and is released by destroying it (before the registry goes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/conn.h"

namespace fenwox::net {

class ConnectionRegistry {
 public:
  enum class State { Idle, ReadingHeader, Busy };
  // How long a header reader must have been reading before the per-address
  // bound may cut it.
  static constexpr std::chrono::milliseconds kSlowHeader{250};

 private:
  struct Entry;
  using Entries = std::list<Entry>;
  using Pending = std::list<Entries::iterator>;  // one address's header readers, oldest first

 public:
  // One admitted connection's place in the registry; move-only.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;  // releases what this held
    Slot(const Slot&) = delete;
    ~Slot();  // the connection leaves the registry
    // The connection now is in `state` (one newly admitted reads its first
    // header); false when it was cut, so its task must end.
    bool enter(State state);

   private:
    friend class ConnectionRegistry;
    Slot(ConnectionRegistry* registry, Entries::iterator it) : registry_(registry), it_(it) {}
    ConnectionRegistry* registry_;  // null once moved from
    Entries::iterator it_;
  };

  // 0 for either bound: no limit.
  ConnectionRegistry(size_t maxConnections, size_t maxHeaderPendingPerAddress);
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Waits until a new connection could be admitted (fewer than the bound are
  // held, or one can be cut); false once closed.
  bool waitForRoom();
  // Admits `conn`, which reads its first header, making room as described
  // above (and waiting when none can be made); nullopt once closed.
  std::optional<Slot> admit(std::shared_ptr<Conn> conn);
  // Admits a connection from `remoteAddr` ("ip:port") without waiting,
  // making room as `admit` does; `cut` is what cuts it (called with the
  // registry's lock held: it must not call back into the registry). nullopt
  // once closed, or when every held connection is busy.
  std::optional<Slot> tryAdmit(const std::string& remoteAddr, std::function<void()> cut);
  // Cuts the connection idle longest, else the oldest header reader, though
  // the bound is not reached (the descriptors ran out); false when none is
  // either.
  bool cutForRoom();
  // Sets what is called once room may have come after a `tryAdmit` found
  // none (with the lock held, like a cut action). Before the first admission.
  void onRoom(std::function<void()> fn);
  // Ends every wait; later admissions fail. Cuts nothing.
  void close();
  // The connections held and not cut.
  size_t held() const;

 private:
  enum Place { IdlePlace, ReadingPlace, BusyPlace, CutPlace, Places };

  struct Entry {
    std::function<void()> cut;  // aborts the connection
    std::string address;     // the remote host, the key of pendingByAddress_
    Place place;             // the list of entries_ it is in
    Pending::iterator pending;  // its place in its address's list while reading a header
    std::chrono::steady_clock::time_point readingSince;  // when it began its header
  };

  static Place placeOf(State s);
  size_t heldLocked() const;
  bool roomLocked() const;
  // Moves `it` to the end of list `to`, keeping the address lists right.
  void moveLocked(Entries::iterator it, Place to);
  // Aborts the connection and moves it to the cut list.
  void cutLocked(Entries::iterator it);
  // Cuts the oldest header reader of `address` beyond its bound, if it is slow.
  void boundAddressLocked(const std::string& address);
  void wakeLocked();
  // Files a new connection as a header reader.
  Slot admitLocked(std::string address, std::function<void()> cut);
  bool enter(Entries::iterator it, State state);
  void release(Entries::iterator it);

  const size_t maxConnections_;
  const size_t maxPendingPerAddress_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // room may have come: a connection ended, went idle, was cut, or close
  // Entries by place, each list ordered by entry into it; guarded by mutex_.
  Entries entries_[Places];
  // Header readers per remote host; a host with none has no key. Guarded by mutex_.
  std::unordered_map<std::string, Pending> pendingByAddress_;
  size_t waiters_ = 0;  // tasks waiting for room; guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
  std::function<void()> onRoom_;  // set before use
  bool roomWanted_ = false;  // a tryAdmit found no room; guarded by mutex_
};

}  // namespace fenwox::net
