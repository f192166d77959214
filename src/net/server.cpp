#include "net/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "base/fault.h"
#include "base/scope_guard.h"
#include "net/listener.h"
#include "net/server_connection.h"

namespace fenwox::net {

using base::Error;
using base::fail;
using base::Result;

struct Server::Connection {
  std::shared_ptr<Conn> conn;
  std::optional<ConnectionRegistry::Slot> slot;  // the task's own; released when it ends
  base::Task task;
};

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      registry_(options_.maxConnections, options_.maxHeaderPendingPerAddress) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) base::fault("http server: eventfd: {}", std::strerror(errno));
}

Server::~Server() {
  stop();
  watcher_.reset();
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(wakeFd_);
}

Result<void> Server::listen(std::string_view host, uint16_t port) {
  if (listenFd_ >= 0) return fail(Error::make("http: server already listening"));
  auto l = listenTCP(host, port, 1024);
  if (!l) return fail(l.error());
  port_ = l->port;
  host_ = l->host;
  listenFd_ = l->fd;
  return base::ok();
}

std::string Server::address() const { return listenerAddress(host_, port_); }

size_t Server::openConnections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void Server::reapFinished() {
  std::list<base::Task> done;
  {
    std::lock_guard g(mutex_);
    done.swap(finished_);
  }
  // Joined outside the lock; these tasks have returned or are about to.
}

Result<void> Server::serve() {
  {
    std::lock_guard g(mutex_);
    if (listenFd_ < 0) return fail(Error::make("http: server is not listening"));
    if (stopping_) return fail(ErrServerClosed);
    if (serving_) return fail(Error::make("http: server already serving"));
    serving_ = true;
  }
  base::ScopeGuard ended([&] {
    std::lock_guard g(mutex_);
    serving_ = false;
    serveEnded_.notify_all();
  });
  // The owner learns of a listener that died from the result, never by an
  // exception through its own task.
  try {
    return acceptLoop();
  } catch (const std::exception& e) {
    return fail(base::errorf("http: serving ended: {}", e.what()));
  }
}

Result<void> Server::acceptLoop() {
  {
    std::lock_guard g(mutex_);
    if (!watcher_) {
      try {
        watcher_ = std::make_unique<CloseWatcher>();
      } catch (const std::exception& e) {
        return fail(base::errorf("http: cannot start the close watcher: {}", e.what()));
      }
    }
  }
  pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    // While every connection is busy, new ones wait in the listen backlog.
    if (!registry_.waitForRoom()) return fail(ErrServerClosed);
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::errnoError(errno));
    }
    if (p[1].revents) return fail(ErrServerClosed);
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        options_.logger.Printf("http: Accept error: {}; retrying in 100ms", std::strerror(err));
        pollfd w{wakeFd_, POLLIN, 0};
        ::poll(&w, 1, 100);  // waits for descriptors to free up, or for stop
        continue;
      }
      return fail(base::errnoError(err));
    }
    std::shared_ptr<Conn> conn;
    {
      base::ScopeGuard closeFd([&] { ::close(fd); });
      conn = std::make_shared<Conn>(fd);
      closeFd.dismiss();
    }
    // Cuts an idle or slow connection if the bound is reached (or waits, when
    // all became busy meanwhile).
    auto slot = registry_.admit(conn);
    if (!slot) return fail(ErrServerClosed);
    reapFinished();
    std::unique_lock lock(mutex_);
    if (stopping_) return fail(ErrServerClosed);
    auto c = std::make_shared<Connection>();
    c->conn = std::move(conn);
    c->slot.emplace(std::move(*slot));
    connections_.push_back(c);
    auto it = std::prev(connections_.end());
    try {
      c->task = base::spawn("http connection " + c->conn->remoteAddr(), [this, c, it] {
        // However the task ends, the connection leaves the registry and the
        // list (its socket is closed when the task lets go of it).
        base::ScopeGuard unregister([&] {
          c->slot.reset();
          std::lock_guard g(mutex_);
          finished_.push_back(std::move(c->task));
          connections_.erase(it);
        });
        ServerConnection(c->conn, *c->slot, *watcher_, root_, handler_, options_).serve();
      });
    } catch (const std::exception& e) {
      // No task for it (threads exhausted): this connection is dropped, the
      // listener goes on.
      connections_.erase(it);
      c->slot.reset();
      lock.unlock();
      options_.logger.Printf("http: cannot start the task of connection {}: {}; dropped", c->conn->remoteAddr(),
                             e.what());
    }
  }
}

void Server::start(std::function<void(base::Error)> onExit) {
  try {
    serveTask_ = base::spawn("http server " + address(), [this, onExit] {
      auto r = serve();
      if (onExit) onExit(r ? Error() : r.error());
    });
  } catch (const std::exception& e) {  // no task for serving: the owner hears of it all the same
    auto err = base::errorf("http: cannot start serving: {}", e.what());
    if (onExit) {
      onExit(err);
    } else {
      options_.logger.Printf("{}", err.message());
    }
  }
}

void Server::stop() {
  {
    std::lock_guard g(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  registry_.close();
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  serveTask_.join();
  {
    std::unique_lock lock(mutex_);
    serveEnded_.wait(lock, [&] { return !serving_; });
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  root_.cancel(ErrServerClosed);
  std::vector<base::Task> tasks;
  {
    std::lock_guard g(mutex_);
    for (auto& c : connections_) {
      (void)c->conn->abort();
      tasks.push_back(std::move(c->task));
    }
    for (auto& t : finished_) tasks.push_back(std::move(t));
    finished_.clear();
  }
  for (auto& t : tasks) t.join();
  std::lock_guard g(mutex_);
  finished_.clear();
}

}  // namespace fenwox::net
