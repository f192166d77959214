/*
 * Runs one background task that blocks in epoll and turns a peer's close into the cancellation of
 * a request's context. watch enters a socket under a fresh id, run looks that id up when an event
 * arrives, and peerClosed cancels whatever context is armed. The map has its own mutex and each
 * registration another, and run holds neither while it cancels.
 */
#include "net/close_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/fault.h"
#include "base/scope_guard.h"

namespace fenwox::net {

namespace {
constexpr uint64_t wakeId = 0;  // registration ids start at 1
}

CloseWatcher::CloseWatcher() {
  // A constructor that throws (no descriptors, no thread) runs no
  // destructor: this guard closes what was opened.
  base::ScopeGuard closeOnThrow([this] {
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  });
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0) base::fault("close watcher: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = wakeId;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  task_ = base::spawn("http close watcher", [this] { run(); });
  closeOnThrow.dismiss();
}

CloseWatcher::~CloseWatcher() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  // Joined before the descriptors are closed, since run keeps using epollFd_ until it sees the
  // wake event.
  task_.join();
  ::close(wakeFd_);
  ::close(epollFd_);
}

void CloseWatch::arm(base::Context ctx) {
  {
    // peerClosed sets closed_ and takes armed_ under this same mutex, so a close racing with arm
    // either finds the context here or is seen through closed_.
    std::lock_guard g(mutex_);
    if (!closed_) {
      armed_ = std::move(ctx);
      return;
    }
  }
  ctx.cancel(ErrClientDisconnected);
}

void CloseWatch::disarm() {
  std::lock_guard g(mutex_);
  armed_.reset();
}

void CloseWatch::peerClosed() {
  std::optional<base::Context> ctx;
  {
    std::lock_guard g(mutex_);
    closed_ = true;
    ctx.swap(armed_);
  }
  if (ctx) ctx->cancel(ErrClientDisconnected);  // allocates nothing: the watcher's loop must not throw
}

std::shared_ptr<CloseWatch> CloseWatcher::watch(int fd) {
  auto w = std::make_shared<CloseWatch>();
  uint64_t id;
  {
    std::lock_guard g(mutex_);
    id = ++lastId_;
    w->id_ = id;
    watched_.emplace(id, w);
  }
  // The map entry is already in place: a peer that closed earlier can trigger the one-shot event
  // at once, and run would drop it for an unknown id.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;  // HUP and ERR are always reported
  ev.data.u64 = id;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  return w;
}

void CloseWatcher::unwatch(const std::shared_ptr<CloseWatch>& w, int fd) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard g(mutex_);
  watched_.erase(w->id_);
}

void CloseWatcher::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epollFd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == wakeId) return;
      std::shared_ptr<CloseWatch> w;
      {
        std::lock_guard g(mutex_);
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;  // unwatched meanwhile
        w = std::move(it->second);
        watched_.erase(it);  // one-shot: the peer's close is final
      }
      w->peerClosed();
    }
  }
}

}  // namespace fenwox::net
