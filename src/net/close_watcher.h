// CloseWatcher: notices that clients went away while their handlers run.
//
// One task per server waits in epoll for the peer-closed condition (FIN or
// reset) on the sockets registered with `watch`, and cancels the context given
// with each; it never reads, so the handler's own reads of the body are
// undisturbed. Registrations are one-shot. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace fenwox::net {

// The reason a watched request's context is cancelled with.
inline const base::Error ErrClientDisconnected = base::Error::sentinel("client disconnected");

class CloseWatcher {
 public:
  CloseWatcher();
  ~CloseWatcher();  // stops and joins its task
  CloseWatcher(const CloseWatcher&) = delete;
  CloseWatcher& operator=(const CloseWatcher&) = delete;

  // Cancels `ctx` once the peer of `fd` has closed; returns a registration id.
  uint64_t watch(int fd, base::Context ctx);
  // Ends a registration (before `fd` is closed).
  void unwatch(uint64_t id, int fd);

 private:
  void run();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mutex_;
  uint64_t lastId_ = 0;
  std::unordered_map<uint64_t, base::Context> watched_;
  base::Task task_;
};

}  // namespace fenwox::net
