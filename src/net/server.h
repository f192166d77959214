// Server: an HTTP/1.1 server over TCP.
//
// One task per connection; requests on a connection are served one after
// the other (keep-alive), except that a handler may defer its answer to
// another task (ResponseWriter::defer): the connection then serves its next
// request meanwhile, with at most one deferred answer open between requests,
// and answers still go out in request order (AnswerOrder). For each request the header is parsed first and the
// handler runs with the body as a stream read from the socket while it is
// consumed; the answer is written through a ResponseWriter that buffers a
// small answer to send it with a Content-Length, switches to chunked transfer
// as soon as more is written or the handler flushes, and honours a
// Content-Length the handler sets itself. "Expect: 100-continue" is answered
// when the handler first reads the body. A request's context is cancelled
// when the client goes away or the server stops. A Fault or exception that
// escapes a handler is logged and ends that connection only; whatever ends a
// connection's task, its socket is closed and its slot freed.
//
// Malformed requests get 400 (a second Host field and any transfer coding
// but a lone "chunked" among them), an oversized header or any one field
// over 64 KiB 431, and an expectation other than "100-continue" 417, all
// without calling the handler, and the connection is closed. A header that
// does not arrive within the header time-out, or a kept-alive connection
// idle beyond the idle time-out, is closed silently. The close watcher treats
// a client that shuts down its sending side as gone (its request's context is
// cancelled).
//
// At most `maxConnections` connections are served at once. Idle and slow
// connections never keep a new client out: at the bound, the server makes
// room by cutting a kept-alive connection idle between requests (the one
// idle longest), else one still reading its request header (the oldest); a
// connection whose handler runs, or whose answer is still open, is never cut
// for room (ConnectionRegistry). Only when every connection is of that kind
// do further ones wait in the listen backlog until one ends or goes idle (the
// accept loop sleeps on that, rather than answering 503: the clients are
// local programs and peers that would only retry). One remote host may hold
// at most `maxHeaderPendingPerAddress` connections in the middle of their
// request header; beyond it its oldest such connection is cut. A cut
// connection is closed without an answer. A connection whose task cannot be
// started (threads exhausted) is dropped and logged, and accepting goes on.
//
// Life cycle: construct, `listen` (fails at once when the address cannot be
// bound), then `serve` (blocks) or `start` (serves in a task of its own);
// `stop` closes the listener, cuts every connection, cancels every running
// request and joins all tasks; the destructor stops. `serve` never throws: a
// listener that cannot go on ends it with an error. All methods are
// thread-safe; `stop` may be called from any task except a handler's own.
//
// The Server owns the listener, the accept loop, admission (through its
// ConnectionRegistry) and the task of each connection; a ServerConnection
// serves one connection's requests in that task (server_connection.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "net/close_watcher.h"
#include "net/conn.h"
#include "net/connection_registry.h"
#include "net/handler.h"
#include "net/server_options.h"

namespace fenwox::net {

// What `serve` returns after `stop`.
inline const base::Error ErrServerClosed = base::Error::sentinel("http: Server closed");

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
  // The connections being served now (accepted, task not yet ended).
  size_t openConnections() const;

  // Accepts connections until `stop` (then ErrServerClosed) or until
  // accepting fails or the close watcher cannot start (that error).
  base::Result<void> serve();
  // Runs `serve` in a task; its result goes to `onExit` if given (at once,
  // from this task, when the task cannot be started).
  void start(std::function<void(base::Error)> onExit = {});
  // Stops as described above. Idempotent.
  void stop();

 private:
  struct Connection;
  base::Result<void> acceptLoop();
  // Joins the tasks of connections that have ended.
  void reapFinished();

  Handler handler_;
  ServerOptions options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: readable once stop begins
  uint16_t port_ = 0;
  std::string host_;
  base::Context root_;  // parent of every request context
  ConnectionRegistry registry_;  // admission: which connections are held, which are cut

  mutable std::mutex mutex_;
  std::condition_variable serveEnded_;
  bool stopping_ = false;
  bool serving_ = false;
  std::unique_ptr<CloseWatcher> watcher_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::list<base::Task> finished_;  // ended connection tasks, joined soon
  base::Task serveTask_;
};

}  // namespace fenwox::net
