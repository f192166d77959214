// Server: an HTTP/1.1 server over TCP.
//
// One task per connection; requests on a connection are served one after
// the other (keep-alive). For each request the header is parsed first and the
// handler runs with the body as a stream read from the socket while it is
// consumed; the answer is written through a ResponseWriter that buffers a
// small answer to send it with a Content-Length, switches to chunked transfer
// as soon as more is written or the handler flushes, and honours a
// Content-Length the handler sets itself. "Expect: 100-continue" is answered
// when the handler first reads the body. A request's context is cancelled
// when the client goes away or the server stops. A Fault or exception that
// escapes a handler is logged and ends that connection only.
//
// Malformed requests get 400, an oversized header 431 and an expectation
// other than "100-continue" 417, all without calling the handler, and the
// connection is closed. The close watcher treats a client that shuts down its
// sending side as gone (its request's context is cancelled).
//
// Life cycle: construct, `listen` (fails at once when the address cannot be
// bound), then `serve` (blocks) or `start` (serves in a task of its own);
// `stop` closes the listener, cuts every connection, cancels every running
// request and joins all tasks; the destructor stops. All methods are
// thread-safe; `stop` may be called from any task except a handler's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task.h"
#include "net/close_watcher.h"
#include "net/conn.h"
#include "net/handler.h"

namespace fenwox::net {

// What `serve` returns after `stop`.
inline const base::Error ErrServerClosed = base::Error::sentinel("http: Server closed");

struct ServerOptions {
  // Reading one whole request (header and body, and the wait for it on an
  // idle connection) must end within this time; 0: no limit.
  std::chrono::nanoseconds readTimeout{0};
  // Writing one whole answer must end within this time after its request's
  // header was read; 0: no limit.
  std::chrono::nanoseconds writeTimeout{0};
  // Limit of the request line and header fields together.
  size_t maxHeaderBytes = 1 << 20;
  // Where handler faults and connection errors are logged.
  base::Logger logger = base::Logger::Root();
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on host:port ("" or "0.0.0.0": every IPv4 interface;
  // port 0: a free port, see `port()`). The bind error comes back at once.
  base::Result<void> listen(std::string_view host, uint16_t port);
  // The bound port (after a successful `listen`).
  uint16_t port() const { return port_; }
  // "host:port" of the listener, for building URLs in tests ("127.0.0.1:4711").
  std::string address() const;

  // Accepts connections until `stop` (then ErrServerClosed) or until
  // accepting fails (that error).
  base::Result<void> serve();
  // Runs `serve` in a task; its result goes to `onExit` if given.
  void start(std::function<void(base::Error)> onExit = {});
  // Stops as described above. Idempotent.
  void stop();

 private:
  struct Connection;
  void serveConnection(Conn& conn);
  void reapFinished();

  Handler handler_;
  ServerOptions options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: readable once stop begins
  uint16_t port_ = 0;
  std::string host_;
  base::Context root_;  // parent of every request context

  std::mutex mutex_;
  std::condition_variable serveEnded_;
  bool stopping_ = false;
  bool serving_ = false;
  std::unique_ptr<CloseWatcher> watcher_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::list<base::Task> finished_;  // ended connection tasks, joined soon
  base::Task serveTask_;
};

}  // namespace fenwox::net
