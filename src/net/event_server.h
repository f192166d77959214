// EventServer: an HTTP/1.1 server over TCP for many idle or waiting
// connections, driven by an event loop (the market's).
//
// Why this structure: the threaded Server spends a task per connection,
// which the market cannot afford for tens of thousands of pooled keep-alive
// connections and held polls. Here a small fixed number of loop threads
// (Boost.Asio's io_context over epoll, a strand per connection) do all
// socket work without blocking, and a bounded pool of handler threads runs
// the handlers, which may block briefly on the books but never on a
// client. That is only possible because the market's exchanges are small:
// a request is read whole on the loop (header, then body up to
// `maxBodyBytes`, 413 beyond) and its handler gets the body as an in-memory
// reader; the answer is held whole (up to `maxAnswerBytes`, a write beyond
// fails) and written by the loop when the handler returns. Parsing uses
// Beast's parser fed from the connection's read-ahead bytes, so an idle
// connection holds no buffer, only its socket, a timer and one readiness
// wait (about 1–2 KiB of the process's memory). The node's own ports,
// whose exchanges stream large bodies both ways, keep the threaded Server.
//
// Served as by the Server, with the same Handler interface: keep-alive,
// HTTP/1.0, HEAD, "Connection: close"; the same refusals without calling
// the handler (request_parser.h: 400 for malformed requests, 431 for an
// oversized header or field, 417 for an expectation other than
// "100-continue"), then the connection closes; "100 Continue" goes out
// before the body is read. A request's context is cancelled when the client
// goes away (also when it shuts down its sending side), when the server
// stops, and when its handler returns; `cutConnection` closes the
// connection from any thread. `defer` works for every answer that nothing
// was sent of on a kept-alive connection: the DeferredAnswer may be
// completed from any thread and goes out in request order; meanwhile the
// connection serves the requests pipelined behind it (their answers wait
// behind it, bounded, see event_connection.h); its context ends when the
// client goes away or the server stops; dropped without `complete`, it
// answers 500. Time-outs: event_connection.h. A Fault or exception that
// escapes a handler is logged and ends that connection only.
//
// Admission as by the Server (ConnectionRegistry): at most the smaller of
// `maxConnections` and the descriptor limit less a reserve (64 and 1/32 of
// it, for the process's files) are held; at the bound the connection idle
// longest, else the oldest header reader, is cut for a new one, never one
// whose handler runs or whose answer is held; when every one is of that
// kind, the new connection waits (accepting pauses until room comes). When
// accepting fails for want of descriptors, one idle or header-reading
// connection is cut and accepting pauses for 100 ms (it never spins). One
// host may hold at most `maxHeaderPendingPerAddress` header readers.
//
// Life cycle as the Server's: construct, `listen`, then `serve` (blocks,
// runs a loop thread itself) or `start`; `stop` closes the listener,
// cancels every request and held answer, closes every connection, joins
// the handler and loop threads and releases every connection; the
// destructor stops. All methods are thread-safe; `stop` may be called from
// any thread except a handler's or a loop's.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "net/connection_registry.h"
#include "net/event_connection.h"
#include "net/event_server_options.h"
#include "net/handler.h"
#include "net/server.h"

namespace fenwox::net {

class EventServer {
 public:
  explicit EventServer(Handler handler, EventServerOptions options = {});
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Binds and listens on host:port as Server::listen does.
  base::Result<void> listen(std::string_view host, uint16_t port);
  uint16_t port() const { return port_; }
  // "host:port" of the listener ("127.0.0.1:4711").
  std::string address() const;
  // The connections alive now (accepted and admitted, not yet released).
  size_t openConnections() const;
  // The bound of connections held at once (see above).
  size_t connectionLimit() const { return limit_; }

  // Serves until `stop` (then ErrServerClosed) or until accepting fails
  // for good (that error; the connections are closed then).
  base::Result<void> serve();
  // Runs `serve` in a task; its result goes to `onExit` if given.
  void start(std::function<void(base::Error)> onExit = {});
  // Stops as described above. Idempotent.
  void stop();

 private:
  using Strand = EventConnection::Strand;
  using Socket = EventConnection::Socket;

  void acceptNext();
  void onAccepted(const boost::system::error_code& ec, Socket socket);
  // Admits `conn` (the one waiting for room, or a new one); false when it
  // must wait for room.
  bool admit(const std::shared_ptr<EventConnection>& conn);
  void retryWaiting();
  // Closes every connection (posted to each one's strand).
  void cutAll();

  std::unique_ptr<EventShared> shared_;  // outlives the loop and every connection
  const size_t limit_;
  ConnectionRegistry registry_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  Strand acceptStrand_;
  boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Strand> acceptor_;
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    Strand>
      retry_;  // accepting paused for want of descriptors
  std::shared_ptr<EventConnection> waiting_;  // accepted, waiting for room; on acceptStrand_
  uint16_t port_ = 0;
  std::string host_;

  mutable std::mutex mutex_;
  std::condition_variable serveEnded_;
  bool listening_ = false;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  bool serving_ = false;    // guarded by mutex_
  base::Error failed_;      // why accepting ended for good; guarded by mutex_
  base::Task serveTask_;
};

}  // namespace fenwox::net
