// ServerConnection: one accepted connection of a Server and its request loop.
//
// It waits for each request in turn (the idle time-out between requests, the
// header time-out for the header), serves one exchange (head, handler with
// the body streamed from the socket, completion of the answer, skipping what
// the handler left of the body) and keeps the connection alive while both
// sides allow it. A handler's deferred answer keeps its place in line
// (AnswerOrder) while the next requests are served. Refused requests get
// their short answer and the connection closes (see request_parser.h). It
// tells the ConnectionRegistry through its Slot when the connection is idle,
// reads a header or is busy, and ends when the slot says it was cut. A Fault
// or exception escaping a handler is logged and ends this connection only.
//
// Owns the connection's state for the life of its task: the read-ahead
// buffer, the answer order, the close-watcher registration (each request
// arms its own context, a child of the connection's) and the connection's
// context, cancelled when it ends. The Conn, the slot, the watcher, the
// handler and the options belong to the Server and outlive it. Used by the
// connection's own task only; other tasks reach the connection only by
// aborting the Conn or cancelling the parent context.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <memory>

#include "base/context.h"
#include "net/answer_order.h"
#include "net/close_watcher.h"
#include "net/conn.h"
#include "net/conn_stream.h"
#include "net/connection_registry.h"
#include "net/handler.h"
#include "net/request_parser.h"
#include "net/server_options.h"

namespace fenwox::net {

class ServerAnswer;
class ServerBody;

class ServerConnection {
 public:
  // Registers `conn` with `watcher`; the connection's context is a child of `parent`.
  ServerConnection(const std::shared_ptr<Conn>& conn, ConnectionRegistry::Slot& slot, CloseWatcher& watcher,
                   const base::Context& parent, const Handler& handler, const ServerOptions& options);
  // Ends the registration and cancels the connection's context.
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Serves the requests of the connection, one after the other, until it
  // is to close, is cut or the client goes; then writes the deferred
  // answers still open. Never throws for what the peer does.
  void serve();

 private:
  // Waits for the first bytes of the next request on a kept-alive
  // connection; false when it is closed, idle too long or cut.
  bool awaitNextRequest(Deadline requestDeadline);
  // One request: head, handler, end of the exchange; false when the
  // connection is to close.
  bool serveRequest(Deadline requestDeadline);
  // After the handler: completes the answer and skips what it left of the
  // body; true when the connection can carry the next request.
  bool endExchange(ServerAnswer& answer, ServerBody& body, bool keepAlive, bool expectContinue,
                   Deadline requestDeadline);
  // Answers a refused request, after the answers deferred before it, and
  // closes; always false (the connection ends).
  bool refuseInTurn(const Refusal& refusal);

  Conn& conn_;
  ConnectionRegistry::Slot& slot_;
  CloseWatcher& watcher_;
  const Handler& handler_;
  const ServerOptions& options_;
  const size_t headerLimit_;
  std::shared_ptr<AnswerOrder> order_;  // answers completed by other tasks, in request order
  ConnStream stream_;
  boost::beast::flat_buffer buf_;  // bytes read ahead of the parser
  std::shared_ptr<CloseWatch> watch_;
  base::Context ctx_;  // the connection's: cancelled when it ends or the server stops
  std::weak_ptr<Conn> owner_;  // for a request's cutConnection, which may outlive the connection
};

}  // namespace fenwox::net
