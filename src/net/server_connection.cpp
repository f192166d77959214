#include "net/server_connection.h"

#include <sys/socket.h>

#include <boost/beast/core/read_size.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "base/scope_guard.h"
#include "net/reply.h"
#include "net/server_answer.h"
#include "net/server_body.h"

namespace fenwox::net {

namespace {

// A body the handler left unread is drained up to this much to keep the
// connection; beyond it the connection is closed.
constexpr size_t drainLimit = 256 * 1024;


// Closes gracefully when the client may still be sending: stop writing, then
// drop what arrives for a short while, so the answer is not destroyed by a
// reset in flight.
void lingerClose(Conn& conn) {
  if (conn.aborted()) return;
  ::shutdown(conn.fd(), SHUT_WR);
  conn.setReadDeadline(deadlineAfter(std::chrono::milliseconds(500)));
  char scratch[16 * 1024];
  size_t total = 0;
  while (total < (4u << 20)) {
    auto n = conn.readSome(scratch);
    if (!n) return;
    total += *n;
  }
}

// Answers a refused request and closes.
void refuse(Conn& conn, const Refusal& r) {
  if (r.status == 0) return;
  std::string out = refusalAnswer(r);
  (void)conn.writeAll(std::span<const char>(out.data(), out.size()));
  lingerClose(conn);
}

// Runs the handler; false when it threw (logged: the connection ends).
bool runHandler(const Handler& handler, ResponseWriter& w, Request& req, const base::Logger& logger) {
  try {
    handler(w, req);
    return true;
  } catch (const std::exception& e) {
    logger.Printf("http: panic serving {}: {}", req.remoteAddr, e.what());
  } catch (...) {
    logger.Printf("http: panic serving {}: unknown exception", req.remoteAddr);
  }
  return false;
}

}  // namespace

ServerConnection::ServerConnection(const std::shared_ptr<Conn>& conn, ConnectionRegistry::Slot& slot,
                                   CloseWatcher& watcher, const base::Context& parent, const Handler& handler,
                                   const ServerOptions& options)
    : conn_(*conn),
      slot_(slot),
      watcher_(watcher),
      handler_(handler),
      options_(options),
      headerLimit_(std::max<size_t>(options.maxHeaderBytes, 1024)),
      order_(std::make_shared<AnswerOrder>(conn)),
      stream_(conn_),
      buf_(headerLimit_ + 256 * 1024),
      // Registered once for the connection's life; each request arms its own
      // context, a child of the connection's (so requests do not all
      // register with the server's root).
      watch_(watcher_.watch(conn_.fd())),
      ctx_(parent.child()),
      owner_(conn) {
  // Beast reads as much as the buffer's free capacity: give it room for
  // large reads, or bodies arrive 512 bytes per system call.
  buf_.reserve(128 * 1024);
}

ServerConnection::~ServerConnection() {
  watcher_.unwatch(watch_, conn_.fd());
  ctx_.cancel();
  order_->clientContext().cancel();
}

void ServerConnection::serve() {
  for (bool first = true;; first = false) {
    if (conn_.aborted()) return;
    Deadline requestDeadline = deadlineAfter(options_.readTimeout);
    conn_.setWriteDeadline(noDeadline);
    if (!first && buf_.size() == 0 && !awaitNextRequest(requestDeadline)) break;
    // A byte of the next request is here (a new connection reads its
    // first): the header must follow, within the header time-out.
    if (!slot_.enter(ConnectionRegistry::State::ReadingHeader)) break;
    if (!serveRequest(requestDeadline)) break;
  }
  // No further request will be read: whoever holds a deferred answer may
  // give it up.
  order_->clientContext().cancel();
  // However the connection ends, answers deferred and still open go out
  // first (a client may have closed its sending side and wait for them);
  // one that takes nothing for the idle time-out is gone.
  conn_.setWriteDeadline(deadlineAfter(options_.idleTimeout));
  (void)order_->flush();
}

// Idle between requests: the next one's first bytes may take the idle
// time-out (bounded by `requestDeadline`). Read as Beast would, so no extra
// system call is spent. While a deferred answer is open, what the socket did
// not take of it when it was completed is written meanwhile: the client may
// wait for it before it sends more; until it is out the connection counts as
// busy, afterwards as idle (it may be cut for room).
bool ServerConnection::awaitNextRequest(Deadline requestDeadline) {
  Deadline idleEnd = std::min(requestDeadline, deadlineAfter(options_.idleTimeout));
  conn_.setReadDeadline(idleEnd);
  conn_.setWriteDeadline(idleEnd);  // a client that takes nothing for so long is gone
  bool answersOpen = true;
  while ((answersOpen = order_->outstanding())) {
    auto woken = conn_.waitReadableOr(order_->wakeFd(), idleEnd);
    if (!woken) return false;
    if (!*woken) break;
    if (!order_->writeReady()) return false;
  }
  if (!answersOpen && !slot_.enter(ConnectionRegistry::State::Idle)) return false;
  auto room = buf_.prepare(boost::beast::read_size(buf_, 65536));
  auto n = conn_.readSome(std::span<char>(static_cast<char*>(room.data()), room.size()));
  if (!n) return false;
  buf_.commit(*n);
  return true;
}

bool ServerConnection::refuseInTurn(const Refusal& refusal) {
  if (order_->flush()) refuse(conn_, refusal);
  return false;
}

bool ServerConnection::serveRequest(Deadline requestDeadline) {
  conn_.setReadDeadline(std::min(requestDeadline, deadlineAfter(options_.headerTimeout)));
  RequestParser parser;
  // A refusal, too, comes after the answers deferred before it.
  if (auto r = readRequestHead(stream_, buf_, parser, headerLimit_)) return refuseInTurn(*r);
  // From here on the connection is not cut for room; one cut while its
  // header was read goes no further.
  if (!slot_.enter(ConnectionRegistry::State::Busy)) return false;
  conn_.setReadDeadline(requestDeadline);  // a body has no time-out of the header's
  auto req = describeRequest(parser, conn_);
  if (!req) return refuseInTurn(req.error());
  unsigned version = parser.get().version();
  auto expectContinue = expectsContinue(*req, version);
  if (!expectContinue) return refuseInTurn(expectContinue.error());
  bool keepAlive = parser.keep_alive();
  conn_.setWriteDeadline(deadlineAfter(options_.writeTimeout));
  req->context = ctx_.child();
  req->cutConnection = [owner = owner_] {
    if (auto c = owner.lock()) (void)c->abort();
  };

  ServerAnswer answer(conn_, order_, req->context, req->method == "HEAD", version == 10, keepAlive);
  auto body = std::make_shared<ServerBody>(stream_, buf_, parser, answer, *expectContinue);
  answer.setBody(body.get());
  req->body = body;
  watch_->arm(req->context);
  base::ScopeGuard disarm([&] {
    watch_->disarm();
    req->context.cancel();  // the exchange is over
  });
  if (!runHandler(handler_, answer, *req, options_.logger)) return false;
  // A deferred answer's body was read whole. The ones deferred before it are
  // written first, so that at most one stays open while the next request is
  // served.
  if (answer.deferred()) return static_cast<bool>(order_->flush(answer.ticket()));
  return endExchange(answer, *body, keepAlive, *expectContinue, requestDeadline);
}

bool ServerConnection::endExchange(ServerAnswer& answer, ServerBody& body, bool keepAlive, bool expectContinue,
                                   Deadline requestDeadline) {
  if (keepAlive && !body.done() && !answer.sent() && !answer.closeAfter()) {
    // The answer has not gone out yet: skip the rest of the body first, or,
    // when that is too much, say in the answer that the connection closes.
    // Otherwise a client could put the connection back into its pool and
    // lose its next request to the close.
    conn_.setReadDeadline(std::min(requestDeadline, deadlineAfter(options_.idleTimeout)));
    auto left = body.leftToRead();
    bool tooMuch = left && *left > drainLimit;
    if (tooMuch || body.failed() || (expectContinue && !body.continueSent()) || !body.drain(drainLimit)) {
      answer.closeAfterAnswer();
    }
  }
  if (!answer.finish()) return false;
  if (answer.closeAfter() || !keepAlive) {
    if (!body.done()) lingerClose(conn_);
    return false;
  }
  if (body.done()) return true;
  // Skipping what the handler left unread is the server's own wait, like
  // the wait for the next request: it has the idle time-out.
  conn_.setReadDeadline(std::min(requestDeadline, deadlineAfter(options_.idleTimeout)));
  if (body.failed() || (expectContinue && !body.continueSent()) || !body.drain(drainLimit)) {
    lingerClose(conn_);
    return false;
  }
  return true;
}

}  // namespace fenwox::net
