#include "net/event_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/stream.h"
#include "net/close_watcher.h"
#include "net/event_answer.h"
#include "net/request_parser.h"

namespace fenwox::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using State = ConnectionRegistry::State;

namespace {

// Bytes read ahead of the request being served (the header limit while a
// header is parsed): beyond it the connection stops reading.
constexpr size_t kReadAhead = 64 * 1024;
// One read takes at most this much.
constexpr size_t kReadChunk = 16 * 1024;
// Pipelined requests wait while this many answers are open, or this many
// bytes of answers wait to be written.
constexpr size_t kMaxOpenAnswers = 16;
constexpr size_t kMaxUnwritten = 64 * 1024;
// A closing connection drops what the client still sends for this long,
// so that its last answer is not destroyed by a reset in flight.
constexpr std::chrono::milliseconds kLinger{500};

Deadline after(Deadline from, std::chrono::nanoseconds d) { return d.count() <= 0 ? noDeadline : from + d; }

}  // namespace

template <typename Fn>
void EventConnection::post(Fn&& fn) {
  shared_.gate->run([&] { asio::post(socket_.get_executor(), std::forward<Fn>(fn)); });
}

EventConnection::EventConnection(EventShared& shared, Socket socket, std::string remoteAddr)
    : shared_(shared), socket_(std::move(socket)), timer_(socket_.get_executor()), remote_(std::move(remoteAddr)) {}

EventConnection::~EventConnection() {
  if (client_) client_->cancel(ErrClientDisconnected);
}

void EventConnection::begin(ConnectionRegistry::Slot slot) {
  {
    std::lock_guard lock(shared_.mutex);
    liveAt_ = shared_.live.insert(shared_.live.end(), shared_from_this());
    listed_ = true;
  }
  slot_.emplace(std::move(slot));
  slotState_ = State::ReadingHeader;  // as admitted
  // Listed first: a stop that began meanwhile either finds it or is seen here.
  if (shared_.root.cancelled()) return close(shared_.root.err());
  error_code ec;
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  idleSince_ = requestStart_ = headerStart_ = Clock::now();
  advance();
}

void EventConnection::cut() {
  // Called by the server and its registry while the loop is alive, or
  // through the gate.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(ErrConnAborted); });
}

void EventConnection::advance() {
  if (closed_) return;
  while (parseStep()) {
  }
  if (closed_) return;
  if (out_.empty() && !writing_ && phase_ != Phase::Handler && !lingering_ && (peerClosed_ || closing_)) {
    // Nothing more will be served or written.
    return close(peerClosed_ ? ErrClientDisconnected : ErrConnAborted);
  }
  updateSlot();
  if (closed_) return;
  armWrite();
  if (closed_) return;
  armRead();
  armTimer();
}

bool EventConnection::canServeNext() const {
  return !closing_ && !lingering_ && phase_ != Phase::Handler && openAnswers_ < kMaxOpenAnswers &&
         unwritten_ < kMaxUnwritten;
}

bool EventConnection::parseStep() {
  if (!canServeNext()) return false;
  if (phase_ == Phase::Waiting) {
    if (in_.empty()) return false;
    // A byte of the next request is here: the header must follow within
    // the header time-out (a new connection's, from its accept).
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(std::max<size_t>(shared_.options.maxHeaderBytes, 1024), UINT32_MAX)));
    parser_->body_limit(shared_.options.maxBodyBytes);
    parser_->eager(false);
    if (!first_) requestStart_ = headerStart_ = Clock::now();
    first_ = false;
    phase_ = Phase::Header;
  }
  if (in_.empty()) return false;
  error_code ec;
  size_t used = 0;
  try {
    used = parser_->put(asio::buffer(in_.data(), in_.size()), ec);
  } catch (const std::length_error&) {
    // Beast's fields hold a name or value of at most 64 KiB (see conn_stream.h).
    ec = http::error::header_limit;
  }
  in_.erase(0, used);
  if (ec && ec != http::error::need_more) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      refuse(431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      refuse(413, "413 Payload Too Large");
    } else {
      refuse(400, "400 Bad Request");
    }
    return false;
  }
  if (phase_ == Phase::Header && parser_->is_header_done()) {
    if (!headerDone()) return false;
    phase_ = Phase::Body;
    parser_->eager(true);
  }
  if (phase_ == Phase::Body && parser_->is_done()) {
    dispatch();
    return !closed_;
  }
  return used > 0 && !in_.empty();
}

bool EventConnection::headerDone() {
  const auto& msg = parser_->get();
  auto req = describeHead(msg, parser_->chunked(), parser_->content_length(), remote_);
  if (!req) {
    refuse(req.error().status, req.error().text);
    return false;
  }
  auto expect = expectsContinue(*req, msg.version());
  if (!expect) {
    refuse(expect.error().status, expect.error().text);
    return false;
  }
  request_ = std::make_unique<Request>(std::move(*req));
  expectContinue_ = *expect;
  if (expectContinue_ && !parser_->is_done()) {
    // Goes out in turn, behind the answers before it.
    Outgoing o;
    o.ready = true;
    o.bytes = "HTTP/1.1 100 Continue\r\n\r\n";
    unwritten_ += o.bytes.size();
    out_.push_back(std::move(o));
  }
  return true;
}

void EventConnection::refuse(int status, std::string_view text) {
  parser_.reset();
  request_.reset();
  phase_ = Phase::Waiting;
  closing_ = true;
  Outgoing o;
  o.ready = true;
  o.closeAfter = true;
  o.linger = true;
  o.bytes = refusalAnswer(Refusal{status, text});
  unwritten_ += o.bytes.size();
  out_.push_back(std::move(o));
}

void EventConnection::dispatch() {
  bool keepAlive = parser_->keep_alive();
  auto msg = parser_->release();
  parser_.reset();
  bool http10 = msg.version() == 10;
  auto req = std::shared_ptr<Request>(std::move(request_));
  req->body = std::make_shared<base::OwnedStringReader>(std::move(msg.body()));
  if (!client_) client_ = shared_.root.child();
  req->context = client_->child();
  // Neither this nor the deferred answer's delivery keeps an executor of
  // the loop: a strand must not outlive its io_context.
  req->cutConnection = [gate = shared_.gate, weak = weak_from_this()] {
    gate->run([&] {
      if (auto c = weak.lock()) c->cut();
    });
  };
  uint64_t ticket = nextTicket_++;
  Outgoing o;
  o.ticket = ticket;
  out_.push_back(std::move(o));
  ++openAnswers_;
  phase_ = Phase::Handler;
  if (!keepAlive) closing_ = true;  // no request after this one
  bool head = req->method == "HEAD";
  bool posted = shared_.pool.post([self = shared_from_this(), req, ticket, head, http10, keepAlive] {
    self->runHandler(*req, ticket, head, http10, keepAlive);
  });
  if (!posted) close(ErrConnAborted);
}

void EventConnection::runHandler(Request& req, uint64_t ticket, bool head, bool http10, bool keepAlive) {
  DeferredReply::Deliver deliver = [gate = shared_.gate, weak = weak_from_this(), ticket](std::string bytes,
                                                                                          bool closeAfter) mutable {
    gate->run([&] {
      auto c = weak.lock();
      if (!c) return;  // closed and gone: the answer goes nowhere
      asio::post(c->executor(), [c, ticket, bytes = std::move(bytes), closeAfter]() mutable {
        c->answerReady(ticket, std::move(bytes), closeAfter);
      });
    });
  };
  EventAnswer answer(req.context, head, http10, keepAlive, shared_.options.maxAnswerBytes, std::move(deliver),
                     *client_);
  bool ok = false;
  try {
    shared_.handler(answer, req);
    ok = true;
  } catch (const std::exception& e) {
    shared_.options.logger.Printf("http: panic serving {}: {}", req.remoteAddr, e.what());
  } catch (...) {
    shared_.options.logger.Printf("http: panic serving {}: unknown exception", req.remoteAddr);
  }
  req.context.cancel();  // the exchange is over
  bool deferred = ok && answer.deferred();
  std::optional<std::pair<std::string, bool>> result;
  if (!deferred) result = ok ? answer.take() : std::pair<std::string, bool>{std::string(), true};
  post([self = shared_from_this(), ticket, result = std::move(result)]() mutable {
    self->handlerReturned(ticket, std::move(result));
  });
}

void EventConnection::handlerReturned(uint64_t ticket, std::optional<std::pair<std::string, bool>> answer) {
  if (closed_) return;
  phase_ = Phase::Waiting;
  if (answer) return answerReady(ticket, std::move(answer->first), answer->second);
  advance();
}

EventConnection::Outgoing* EventConnection::find(uint64_t ticket) {
  for (auto& o : out_) {
    if (o.ticket == ticket) return &o;
  }
  return nullptr;
}

void EventConnection::answerReady(uint64_t ticket, std::string bytes, bool closeAfter) {
  if (closed_) return;
  Outgoing* o = find(ticket);
  if (o == nullptr || o->ready) return;
  o->ready = true;
  o->closeAfter = closeAfter;
  o->bytes = std::move(bytes);
  unwritten_ += o->bytes.size();
  if (closeAfter) closing_ = true;  // requests after it are not served
  advance();
}

void EventConnection::armWrite() {
  if (writing_ || closed_ || lingering_) return;
  if (out_.empty() || !out_.front().ready) return;
  Outgoing& o = out_.front();
  if (o.bytes.empty()) return close(ErrConnAborted);  // given up: the client sees the connection end
  writing_ = true;
  writeStart_ = Clock::now();
  asio::async_write(socket_, asio::buffer(o.bytes), [self = shared_from_this()](const error_code& ec, size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) return self->close(ErrClientDisconnected);
    Outgoing done = std::move(self->out_.front());
    self->out_.pop_front();
    self->unwritten_ -= done.bytes.size();
    if (done.ticket != 0) --self->openAnswers_;
    if (done.closeAfter) return self->startLinger();
    self->advance();
  });
}

void EventConnection::armRead() {
  if (waitingRead_ || closed_ || peerClosed_) return;
  size_t cap = phase_ == Phase::Header ? std::max(kReadAhead, shared_.options.maxHeaderBytes + kReadChunk) : kReadAhead;
  if (!lingering_ && !closing_ && in_.size() >= cap) return;  // its turn comes first
  waitingRead_ = true;
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    self->waitingRead_ = false;
    self->onReadable(ec);
  });
}

void EventConnection::onReadable(const error_code& ec) {
  if (closed_ || ec == asio::error::operation_aborted) return;
  if (ec) return peerGone(true);
  char buf[kReadChunk];
  error_code rec;
  size_t n = socket_.read_some(asio::buffer(buf), rec);
  if (rec == asio::error::would_block || rec == asio::error::try_again) return advance();
  if (rec == asio::error::eof) return peerGone(false);
  if (rec) return peerGone(true);
  // Once no further request is served, what still comes is dropped.
  if (!closing_ && !lingering_) in_.append(buf, n);
  if (in_.empty()) std::string().swap(in_);
  advance();
}

void EventConnection::peerGone(bool reset) {
  peerClosed_ = true;
  if (client_) client_->cancel(ErrClientDisconnected);
  // A client that only shut down its sending side still gets the answers
  // of what it sent; one that reset gets nothing more.
  if (reset || lingering_) return close(ErrClientDisconnected);
  advance();
}

void EventConnection::startLinger() {
  lingering_ = true;
  closing_ = true;
  out_.clear();
  unwritten_ = 0;
  openAnswers_ = 0;
  std::string().swap(in_);
  parser_.reset();
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (peerClosed_ || ec) return close(ErrConnAborted);
  lingerEnd_ = Clock::now() + kLinger;
  updateSlot();
  if (closed_) return;
  armRead();
  armTimer();
}

void EventConnection::updateSlot() {
  if (!slot_) return;
  State want = State::Idle;
  if (phase_ == Phase::Handler || phase_ == Phase::Body || !out_.empty() || writing_) {
    want = State::Busy;
  } else if (phase_ == Phase::Header || first_) {
    want = State::ReadingHeader;
  }
  if (slotState_ == want) return;
  if (want == State::Idle) idleSince_ = Clock::now();
  slotState_ = want;
  if (!slot_->enter(want)) close(ErrConnAborted);  // cut for room meanwhile
}

Deadline EventConnection::deadline() const {
  const auto& o = shared_.options;
  if (lingering_) return lingerEnd_;
  Deadline d = noDeadline;
  if (writing_) d = after(writeStart_, o.writeTimeout.count() > 0 ? o.writeTimeout : o.idleTimeout);
  switch (phase_) {
    case Phase::Header:
      d = std::min({d, after(requestStart_, o.readTimeout), after(headerStart_, o.headerTimeout)});
      break;
    case Phase::Body:
      d = std::min(d, after(requestStart_, o.readTimeout));
      break;
    case Phase::Handler:
      break;
    case Phase::Waiting:
      if (first_) {
        d = std::min({d, after(requestStart_, o.readTimeout), after(headerStart_, o.headerTimeout)});
      } else if (out_.empty() && !writing_) {
        d = std::min({d, after(idleSince_, o.idleTimeout), after(idleSince_, o.readTimeout)});
      }
      break;
  }
  return d;
}

void EventConnection::armTimer() {
  Deadline d = deadline();
  if (d == timerAt_) return;
  timerAt_ = d;
  uint64_t generation = ++timerGeneration_;
  if (d == noDeadline) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(d);
  timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) { self->onTimer(generation, ec); });
}

void EventConnection::onTimer(uint64_t generation, const error_code& ec) {
  if (closed_ || ec == asio::error::operation_aborted || generation != timerGeneration_) return;
  timerAt_ = Deadline::min();  // not armed any more
  if (Clock::now() >= deadline()) return close(ErrTimeout);
  armTimer();
}

void EventConnection::close(const base::Error& reason) {
  if (closed_) return;
  closed_ = true;
  if (client_) client_->cancel(reason);
  error_code ec;
  socket_.close(ec);
  timer_.cancel();
  out_.clear();
  std::string().swap(in_);
  parser_.reset();
  request_.reset();
  slot_.reset();  // leaves the registry now
  if (listed_) {
    // The object goes with its last pending operation; the list's
    // reference is dropped on the strand, after this call returned.
    std::shared_ptr<EventConnection> self;
    {
      std::lock_guard lock(shared_.mutex);
      self = std::move(*liveAt_);
      shared_.live.erase(liveAt_);
      listed_ = false;
    }
    asio::post(socket_.get_executor(), [self = std::move(self)] {});
  }
}

}  // namespace fenwox::net
