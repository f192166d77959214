#include "net/event_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/scope_guard.h"
#include "net/conn.h"
#include "net/listener.h"

namespace fenwox::net {

namespace asio = boost::asio;
using base::Error;
using base::fail;
using base::Result;
using boost::system::error_code;

namespace {

// The connections the descriptor limit leaves room for: a reserve of 64 and
// 1/32 of the limit stays for the process's files, logs and clients.
size_t descriptorBound() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t soft = rl.rlim_cur;
  size_t reserve = 64 + soft / 32;
  return soft > reserve ? soft - reserve : 1;
}

size_t connectionBound(const EventServerOptions& o) {
  return std::min(o.maxConnections == 0 ? SIZE_MAX : o.maxConnections, descriptorBound());
}

}  // namespace

EventServer::EventServer(Handler handler, EventServerOptions options)
    : shared_(std::make_unique<EventShared>(std::move(handler), std::move(options))),
      limit_(connectionBound(shared_->options)),
      registry_(limit_, shared_->options.maxHeaderPendingPerAddress),
      work_(asio::make_work_guard(io_)),
      acceptStrand_(asio::make_strand(io_)),
      acceptor_(acceptStrand_),
      retry_(acceptStrand_) {
  // Called with the registry's lock held: it only posts.
  registry_.onRoom([this] { asio::post(acceptStrand_, [this] { retryWaiting(); }); });
}

EventServer::~EventServer() { stop(); }

Result<void> EventServer::listen(std::string_view host, uint16_t port) {
  std::lock_guard g(mutex_);
  if (listening_) return fail(Error::make("http: server already listening"));
  auto l = listenTCP(host, port, 4096);
  if (!l) return fail(l.error());
  error_code ec;
  acceptor_.assign(l->host.starts_with("[") ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), l->fd, ec);
  if (ec) {
    ::close(l->fd);
    return fail(base::errorf("listen tcp {}:{}: {}", l->host, port, ec.message()));
  }
  port_ = l->port;
  host_ = l->host;
  listening_ = true;
  return base::ok();
}

std::string EventServer::address() const { return listenerAddress(host_, port_); }

size_t EventServer::openConnections() const {
  std::lock_guard g(shared_->mutex);
  return shared_->live.size();
}

Result<void> EventServer::serve() {
  {
    std::lock_guard g(mutex_);
    if (!listening_) return fail(Error::make("http: server is not listening"));
    if (stopping_) return fail(ErrServerClosed);
    if (serving_) return fail(Error::make("http: server already serving"));
    serving_ = true;
  }
  std::vector<base::Task> loops;
  base::ScopeGuard ended([&] {
    for (auto& t : loops) t.join();
    std::lock_guard g(mutex_);
    serving_ = false;
    serveEnded_.notify_all();
  });
  // The owner learns of a loop that died from the result, never by an
  // exception through its own task.
  auto runLoop = [this]() -> Error {
    try {
      io_.run();
      return Error();
    } catch (const std::exception& e) {
      return base::errorf("http: serving ended: {}", e.what());
    }
  };
  try {
    shared_->pool.start(shared_->options.handlerThreads, "http handler " + address());
    for (size_t i = 1; i < shared_->options.loopThreads; ++i) {
      loops.push_back(base::spawn("http loop " + address(), [&, runLoop] {
        if (auto e = runLoop()) shared_->options.logger.Printf("{}", e.message());
      }));
    }
  } catch (const std::exception& e) {
    return fail(base::errorf("http: cannot start serving: {}", e.what()));
  }
  asio::post(acceptStrand_, [this] { acceptNext(); });
  if (auto e = runLoop()) return fail(e);
  std::lock_guard g(mutex_);
  return fail(failed_ ? failed_ : ErrServerClosed);
}

void EventServer::acceptNext() {
  if (!acceptor_.is_open() || shared_->root.cancelled()) return;
  acceptor_.async_accept(asio::make_strand(io_),
                         [this](const error_code& ec, Socket socket) { onAccepted(ec, std::move(socket)); });
}

void EventServer::onAccepted(const error_code& ec, Socket socket) {
  if (ec == asio::error::operation_aborted || shared_->root.cancelled()) return;
  if (ec) {
    int err = ec.value();
    if (err == ECONNABORTED || err == EPROTO || err == EINTR || err == EAGAIN) return acceptNext();
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors: make one free and try again a little later.
      shared_->options.logger.Printf("http: Accept error: {}; retrying in 100ms", ec.message());
      registry_.cutForRoom();
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](const error_code& e) {
        if (!e) acceptNext();
      });
      return;
    }
    {
      std::lock_guard g(mutex_);
      failed_ = base::errnoError(err);
    }
    // Serving ends: the loop runs out of work once every connection closed.
    error_code ignored;
    acceptor_.close(ignored);
    cutAll();
    work_.reset();
    return;
  }
  std::string remote = peerAddress(socket.native_handle());
  if (remote.empty()) return acceptNext();  // gone already
  auto conn = std::make_shared<EventConnection>(*shared_, std::move(socket), std::move(remote));
  if (!admit(conn)) {
    waiting_ = std::move(conn);  // every connection is busy: accepting waits for room
    return;
  }
  acceptNext();
}

bool EventServer::admit(const std::shared_ptr<EventConnection>& conn) {
  // Posts the close to the connection's own strand. Never the last owner:
  // a connection is listed as live (or waits to begin) while it has a slot.
  auto cut = [weak = std::weak_ptr<EventConnection>(conn)] {
    if (auto c = weak.lock()) c->cut();
  };
  auto slot = registry_.tryAdmit(conn->remoteAddr(), std::move(cut));
  if (!slot) return shared_->root.cancelled();  // closed: the connection is just dropped
  asio::post(conn->executor(), [conn, slot = std::move(*slot)]() mutable { conn->begin(std::move(slot)); });
  return true;
}

void EventServer::retryWaiting() {
  if (!waiting_ || shared_->root.cancelled()) {
    waiting_.reset();
    return;
  }
  if (!admit(waiting_)) return;
  waiting_.reset();
  acceptNext();
}

void EventServer::cutAll() {
  std::vector<std::shared_ptr<EventConnection>> all;
  {
    std::lock_guard g(shared_->mutex);
    all.assign(shared_->live.begin(), shared_->live.end());
  }
  for (auto& c : all) c->cut();
}

void EventServer::start(std::function<void(base::Error)> onExit) {
  try {
    serveTask_ = base::spawn("http server " + address(), [this, onExit] {
      auto r = serve();
      if (onExit) onExit(r ? Error() : r.error());
    });
  } catch (const std::exception& e) {
    auto err = base::errorf("http: cannot start serving: {}", e.what());
    if (onExit) {
      onExit(err);
    } else {
      shared_->options.logger.Printf("{}", err.message());
    }
  }
}

void EventServer::stop() {
  {
    std::lock_guard g(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  registry_.close();
  shared_->root.cancel(ErrServerClosed);  // handlers and holders of deferred answers give up
  asio::post(acceptStrand_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    waiting_.reset();
  });
  cutAll();
  shared_->pool.stop();  // joins the handlers; the requests not yet begun are dropped
  // With the closes done the loop runs out of work and `serve` returns; a
  // loop that does not (an operation nobody cancelled) is stopped after a
  // grace period.
  work_.reset();
  {
    std::unique_lock lock(mutex_);
    if (!serveEnded_.wait_for(lock, std::chrono::seconds(2), [&] { return !serving_; })) {
      io_.stop();
      serveEnded_.wait(lock, [&] { return !serving_; });
    }
  }
  serveTask_.join();
  // Nothing is posted from now on; what was posted runs here, so every
  // connection is released (and its descriptor closed) before stop returns.
  shared_->gate->close();
  io_.restart();
  cutAll();
  io_.poll();
  error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace fenwox::net
