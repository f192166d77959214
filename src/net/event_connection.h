// EventConnection: one accepted connection of an EventServer, driven by
// the events of its loop.
//
// Its state advances on each event (bytes readable, a write done, a handler
// returned, a deferred answer completed, its timer): requests are parsed
// from the bytes read ahead, one at a time and only when it is their turn,
// header first (refusals as for the threaded server, request_parser.h),
// then the body, whole, up to the body limit (413 beyond); each whole
// request goes to the handler pool, and the connection reads the next one
// once its handler returned (answered or deferred). Answers, the "100
// Continue" of a request that expects it, and refusals wait in one list in
// request order and are written in turn; a deferred answer keeps its place
// until it completes. While answers are open or unwritten the connection
// keeps one readiness wait on the socket, so it sees the client go (a close
// or a shutdown of its sending side cancels the client context, which the
// request and deferred contexts descend from); reading ahead stops at a
// bound (64 KiB, or the header limit while a header is parsed), and so does
// serving pipelined requests behind open answers (16 answers, 64 KiB not
// yet written). Between requests an idle connection holds no buffer: only
// the socket, its timer and a readiness wait.
//
// Time-outs: an idle connection waits the idle time-out for its next
// request (the read time-out, if shorter); a header must be whole within
// the header time-out from its first byte (for a new connection, from its
// accept), and header and body within the read time-out; writing an answer
// has the write time-out (else the idle time-out) from its start. A
// connection whose handler runs or whose answer is held has no time-out:
// the holder bounds its wait. A time-out closes the connection silently.
// The ConnectionRegistry slot tells admission when the connection is idle,
// reads a header (cuttable) or is busy; a cut comes in as `cut`.
//
// Ownership: from `begin` until it closes, by the server's list of live
// connections (EventShared::live); besides, by the pending operations of its
// loop and the jobs of the handler pool. Deferred answers refer to it weakly:
// one completed after the close goes nowhere. Everything but the `post...` and `cut` entries runs on the
// connection's strand; those may be called from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "net/conn.h"
#include "net/connection_registry.h"
#include "net/event_server_options.h"
#include "net/handler.h"
#include "net/handler_pool.h"
#include "net/loop_gate.h"

namespace fenwox::net {

class EventConnection;

// What the connections of one EventServer share; owned by the server, which
// outlives every connection's use of it.
struct EventShared {
  EventShared(Handler h, EventServerOptions o) : handler(std::move(h)), options(std::move(o)) {}
  const Handler handler;
  const EventServerOptions options;
  HandlerPool pool;
  base::Context root;  // cancelled when the server stops
  std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>();
  // The connections begun and not closed, owned here so that one that waits
  // for nothing but a held answer stays; guarded by mutex.
  std::mutex mutex;
  std::list<std::shared_ptr<EventConnection>> live;
};

class EventConnection : public std::enable_shared_from_this<EventConnection> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

  // Takes an accepted socket; call `begin` next.
  EventConnection(EventShared& shared, Socket socket, std::string remoteAddr);
  ~EventConnection();
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;

  // Enters the connection in `shared.live` and starts reading its first
  // request under `slot`; on the strand.
  void begin(ConnectionRegistry::Slot slot);
  // Closes the connection at once (from any thread): cut for room, by a
  // request's cutConnection, or because the server stops.
  void cut();
  // The executor of the connection's strand.
  Strand executor() { return socket_.get_executor(); }
  const std::string& remoteAddr() const { return remote_; }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  enum class Phase { Waiting, Header, Body, Handler };
  // One entry of the answers in request order.
  struct Outgoing {
    uint64_t ticket = 0;      // 0: an interim "100 Continue" or a refusal
    bool ready = false;       // bytes are complete
    bool closeAfter = false;  // the connection ends after it
    bool linger = false;      // the client may still be sending: close gracefully
    std::string bytes;        // empty and closeAfter: given up, the connection just closes
  };

  // Does whatever the state allows now: parse, dispatch, read, write, arm the timer.
  void advance();
  // Parses from the bytes read ahead; false when it cannot go on now.
  bool parseStep();
  // Validates a parsed header; false when refused.
  bool headerDone();
  void dispatch();
  bool canServeNext() const;
  void refuse(int status, std::string_view text);
  void armRead();
  void onReadable(const boost::system::error_code& ec);
  void armWrite();
  void armTimer();
  Deadline deadline() const;
  void onTimer(uint64_t generation, const boost::system::error_code& ec);
  void updateSlot();
  // The client sent its last byte (or reset): cancels what waits for it.
  void peerGone(bool reset);
  void startLinger();
  void close(const base::Error& reason);
  // On the strand: the handler of `ticket` returned, with its answer's bytes
  // and whether the connection closes after it (none: deferred).
  void handlerReturned(uint64_t ticket, std::optional<std::pair<std::string, bool>> answer);
  // On the strand: the answer of `ticket` is whole.
  void answerReady(uint64_t ticket, std::string bytes, bool closeAfter);
  Outgoing* find(uint64_t ticket);
  // Runs the handler of `req` on a handler thread (the client context is
  // set before it is posted and never changes).
  void runHandler(Request& req, uint64_t ticket, bool head, bool http10, bool keepAlive);
  // Posts `fn` to the strand through the gate.
  template <typename Fn>
  void post(Fn&& fn);

  EventShared& shared_;
  Socket socket_;
  boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Strand> timer_;
  std::string remote_;
  std::list<std::shared_ptr<EventConnection>>::iterator liveAt_;  // its place in shared_.live, until closed
  bool listed_ = false;
  // All below: on the strand only.
  std::optional<ConnectionRegistry::Slot> slot_;
  std::optional<ConnectionRegistry::State> slotState_;
  std::string in_;                   // bytes read ahead, not yet parsed
  std::unique_ptr<Parser> parser_;   // the request being parsed
  std::unique_ptr<Request> request_;  // its description, once its header was parsed
  bool expectContinue_ = false;
  Phase phase_ = Phase::Waiting;
  bool first_ = true;           // the first request has not been parsed yet
  std::list<Outgoing> out_;     // answers in request order
  size_t unwritten_ = 0;        // bytes of ready answers not yet written
  size_t openAnswers_ = 0;      // entries in out_ with a ticket
  uint64_t nextTicket_ = 1;
  bool waitingRead_ = false;    // a readiness wait is pending
  bool writing_ = false;        // a write is pending
  bool peerClosed_ = false;     // the client sent its last byte
  bool closing_ = false;        // no further request is served
  bool lingering_ = false;      // our side is shut down; dropping what still comes
  bool closed_ = false;
  std::optional<base::Context> client_;  // made at the first request; cancelled when the client goes
  Deadline idleSince_;         // when it last became idle (accept: the first request's start)
  Deadline requestStart_;      // the first byte of the request being parsed
  Deadline headerStart_;
  Deadline writeStart_;
  Deadline lingerEnd_;
  Deadline timerAt_ = noDeadline;  // what the timer is armed for
  uint64_t timerGeneration_ = 0;
};

}  // namespace fenwox::net
