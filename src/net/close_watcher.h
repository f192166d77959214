// CloseWatcher: notices that clients went away while their handlers run.
//
// One task per server waits in epoll for the peer-closed condition (FIN or
// reset) on the sockets registered with `watch`, and cancels the context
// armed on the registration at that moment; it never reads, so the handler's
// own reads of the body are undisturbed. A connection is registered once for
// its whole life and each of its requests arms its own context, so that a
// request costs no epoll call: a context armed after the peer has closed is
// cancelled at once. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace fenwox::net {

// The reason a watched request's context is cancelled with.
inline const base::Error ErrClientDisconnected = base::Error::sentinel("client disconnected");

// One connection's registration with a CloseWatcher.
class CloseWatch {
 public:
  // Cancels `ctx` when the peer closes, or at once if it has closed already.
  void arm(base::Context ctx);
  // The armed context is no longer cancelled by the peer's close.
  void disarm();

 private:
  friend class CloseWatcher;
  void peerClosed();

  uint64_t id_ = 0;  // the epoll key; set before the registration is shared
  std::mutex mutex_;
  bool closed_ = false;                // guarded by mutex_
  std::optional<base::Context> armed_;  // guarded by mutex_
};

class CloseWatcher {
 public:
  CloseWatcher();
  ~CloseWatcher();  // stops and joins its task
  CloseWatcher(const CloseWatcher&) = delete;
  CloseWatcher& operator=(const CloseWatcher&) = delete;

  // Watches `fd` until `unwatch`; arm the returned registration per request.
  std::shared_ptr<CloseWatch> watch(int fd);
  // Ends the registration of `fd` (before `fd` is closed).
  void unwatch(const std::shared_ptr<CloseWatch>& w, int fd);

 private:
  void run();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mutex_;
  // Registrations by their epoll key; guarded by mutex_.
  std::unordered_map<uint64_t, std::shared_ptr<CloseWatch>> watched_;
  uint64_t lastId_ = 0;  // guarded by mutex_
  base::Task task_;
};

}  // namespace fenwox::net
