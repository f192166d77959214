#include "net/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <expected>
#include <optional>

#include "base/fault.h"
#include "base/scope_guard.h"
#include "net/answer_order.h"
#include "net/conn_stream.h"
#include "net/http_date.h"
#include "net/reply.h"
#include "net/sniff.h"

namespace fenwox::net {

namespace http = boost::beast::http;
using base::Error;
using base::fail;
using base::Result;

inline const Error ErrBodyNotAllowed = Error::sentinel("http: request method or response status code does not allow body");
inline const Error ErrContentLength = Error::sentinel("http: wrote more than the declared Content-Length");
inline const Error ErrAnswerAborted = Error::sentinel("http: answer aborted by the handler");
inline const Error ErrAnswerDeferred = Error::sentinel("http: the answer was handed over with defer");
inline const Error ErrDeferredTooLarge = Error::sentinel("http: a deferred answer is held whole, up to 16 KiB");

struct Server::Connection {
  std::shared_ptr<Conn> conn;
  base::Task task;
};

namespace {

// Answers up to this size are held back so that they go out with a
// Content-Length in one write; so are small pieces of a streamed answer.
constexpr size_t answerBufferLimit = 16 * 1024;
// A body the handler left unread is drained up to this much to keep the
// connection; beyond it the connection is closed.
constexpr size_t drainLimit = 256 * 1024;

bool bodyAllowedForStatus(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Header values never carry line breaks into the answer.
void appendSanitized(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::optional<int64_t> parseLength(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

class BodyReader;

// The answer of one exchange. Answers go out in request order: before its
// first byte, the answers deferred before it are written (`order`).
class Answer final : public ResponseWriter {
 public:
  Answer(Conn& conn, std::shared_ptr<AnswerOrder> order, const base::Context& ctx, bool head, bool http10,
         bool keepAlive)
      : conn_(conn), order_(std::move(order)), ctx_(ctx), head_(head), http10_(http10), closeAfter_(!keepAlive) {}

  Header& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) base::fault("invalid WriteHeader code {}", status);
    status_ = status;
  }
  bool headerWritten() const override { return status_ != 0; }
  void abort() override {
    if (status_ == 0) status_ = 500;  // headerWritten: the answer cannot begin again
    if (!broken_) broken_ = ErrAnswerAborted;
    closeAfter_ = true;
  }
  std::shared_ptr<DeferredAnswer> defer() override;
  // The request's body, which must be read whole before the answer is deferred.
  void setBody(const BodyReader* body) { body_ = body; }
  // Handed over by `defer`, in place `ticket` of the connection's answers.
  bool deferred() const { return deferred_; }
  uint64_t ticket() const { return ticket_; }
  // Writes the answers deferred before this one (before an interim answer).
  Result<void> writeEarlier() const { return order_->flush(); }

  Result<void> write(std::span<const char> data) override {
    if (broken_) return fail(broken_);
    if (deferred_) return fail(ErrAnswerDeferred);
    if (holdWhole_ && buf_.size() + data.size() > answerBufferLimit) return fail(ErrDeferredTooLarge);
    if (status_ == 0) writeHeader(200);
    if (!bodyAllowedForStatus(status_)) return fail(ErrBodyNotAllowed);
    if (!declaredKnown_) {
      declaredKnown_ = true;
      if (header_.has("Content-Length")) declared_ = parseLength(header_.get("Content-Length")).value_or(-1);
    }
    if (declared_ >= 0 && written_ + data.size() > static_cast<uint64_t>(declared_)) return fail(ErrContentLength);
    written_ += data.size();
    if (head_ || data.empty()) return base::ok();
    if (buf_.size() + data.size() <= answerBufferLimit) {
      buf_.append(data.data(), data.size());
      return base::ok();
    }
    if (!sent_) prepareHead(false, data);
    return writeOut(data, false);
  }

  Result<void> flush() override {
    if (broken_) return fail(broken_);
    if (deferred_) return fail(ErrAnswerDeferred);
    if (holdWhole_) return fail(ErrDeferredTooLarge);
    if (status_ == 0) writeHeader(200);
    if (!sent_) prepareHead(false, {});
    return writeOut({}, false);
  }

  // Completes the answer after the handler returned.
  Result<void> finish() {
    if (broken_) return fail(broken_);
    if (status_ == 0) writeHeader(200);
    if (!sent_) {
      prepareHead(true, {});
      return writeOut({}, false);
    }
    if (declared_ >= 0 && written_ < static_cast<uint64_t>(declared_)) closeAfter_ = true;
    return writeOut({}, chunked_);
  }

  // The whole answer as it goes out, for a deferred one (held whole);
  // empty when it was given up.
  std::string takeWhole() {
    if (broken_) return {};
    if (status_ == 0) writeHeader(200);
    prepareHead(true, {});
    headPending_ = false;
    std::string out = std::move(head_text_);
    out += buf_;
    buf_.clear();
    return out;
  }
  // Makes this the held-back copy of a deferred answer.
  void holdWhole() {
    holdWhole_ = true;
    body_ = nullptr;
    order_.reset();  // it is sent through its DeferredReply
  }

  bool sent() const { return sent_; }
  bool closeAfter() const { return closeAfter_; }
  // Marks the connection to close after this answer; before the head is sent.
  void closeAfterAnswer() { closeAfter_ = true; }

 private:
  // Builds the status line and header; `final` when the handler has finished
  // without flushing, so the whole body is in `buf_`.
  void prepareHead(bool final, std::span<const char> more) {
    sent_ = true;
    bool bodyAllowed = bodyAllowedForStatus(status_);
    if (header_.get("Connection") == "close") closeAfter_ = true;
    header_.del("Transfer-Encoding");
    if (!bodyAllowed) {
      header_.del("Content-Length");
    } else {
      if (!declaredKnown_ && header_.has("Content-Length")) {
        declaredKnown_ = true;
        declared_ = parseLength(header_.get("Content-Length")).value_or(-1);
      }
      if (declared_ < 0) header_.del("Content-Length");
      if (!header_.has("Content-Type") && written_ > 0 && !head_) {
        std::string_view sample(buf_);
        std::string joined;
        if (sample.size() < sniffLen && !more.empty()) {
          joined = buf_;
          joined.append(more.data(), std::min(more.size(), sniffLen - buf_.size()));
          sample = joined;
        }
        header_.set("Content-Type", detectContentType(sample));
      }
      if (declared_ >= 0) {
        if (final && written_ < static_cast<uint64_t>(declared_)) closeAfter_ = true;
      } else if (final) {
        if (!head_ || written_ > 0) header_.set("Content-Length", std::to_string(written_));
      } else if (http10_) {
        closeAfter_ = true;  // no chunked framing for HTTP/1.0: the close ends the body
      } else {
        chunked_ = true;
        header_.set("Transfer-Encoding", "chunked");
      }
    }
    head_text_.clear();
    head_text_.reserve(256);
    head_text_ += "HTTP/1.1 ";
    head_text_ += std::to_string(status_);
    head_text_.push_back(' ');
    auto reason = statusText(status_);
    head_text_ += reason.empty() ? std::string_view("status code") : reason;
    head_text_ += "\r\n";
    if (closeAfter_) {
      header_.set("Connection", "close");
    } else if (http10_) {
      header_.set("Connection", "keep-alive");  // HTTP/1.0 keeps a connection only when told
    }
    if (!header_.has("Date")) header_.set("Date", currentHTTPDate());
    for (const auto& [k, v] : header_.fields()) {
      appendSanitized(head_text_, k);
      head_text_ += ": ";
      appendSanitized(head_text_, v);
      head_text_ += "\r\n";
    }
    head_text_ += "\r\n";
    headPending_ = true;
  }

  // Sends the pending head, the buffered bytes and `data` in one write; in
  // chunked mode the bytes form one chunk, and `last` adds the final chunk.
  Result<void> writeOut(std::span<const char> data, bool last) {
    if (headPending_) {
      if (auto r = order_->flush(); !r) {
        broken_ = r.error();
        ctx_.cancel(base::wrap("writing an earlier answer failed: {}", r.error()));
        return fail(broken_);
      }
    }
    iovec iov[6];
    int n = 0;
    if (headPending_) iov[n++] = {head_text_.data(), head_text_.size()};
    size_t payload = buf_.size() + data.size();
    char chunkHead[24];
    if (chunked_ && payload > 0) {
      auto end = fmt::format_to(chunkHead, "{:x}\r\n", payload);
      iov[n++] = {chunkHead, static_cast<size_t>(end - chunkHead)};
    }
    if (!buf_.empty()) iov[n++] = {buf_.data(), buf_.size()};
    if (!data.empty()) iov[n++] = {const_cast<char*>(data.data()), data.size()};
    static constexpr char crlf[] = "\r\n";
    static constexpr char lastChunk[] = "0\r\n\r\n";
    if (chunked_ && payload > 0) iov[n++] = {const_cast<char*>(crlf), 2};
    if (last) iov[n++] = {const_cast<char*>(lastChunk), 5};
    if (n == 0) return base::ok();
    auto r = conn_.writeAll(std::span<const iovec>(iov, n));
    headPending_ = false;
    buf_.clear();
    if (!r) {
      broken_ = r.error();
      ctx_.cancel(base::wrap("writing the answer failed: {}", r.error()));
      return fail(broken_);
    }
    return base::ok();
  }

  Conn& conn_;
  std::shared_ptr<AnswerOrder> order_;
  base::Context ctx_;
  bool head_;
  bool http10_;
  bool closeAfter_;
  Header header_;
  int status_ = 0;
  bool sent_ = false;
  bool headPending_ = false;
  bool chunked_ = false;
  bool declaredKnown_ = false;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  std::string buf_;
  std::string head_text_;
  Error broken_;
  const BodyReader* body_ = nullptr;
  bool deferred_ = false;   // handed over by defer
  uint64_t ticket_ = 0;     // its place among the connection's answers
  bool holdWhole_ = false;  // the deferred copy: nothing is written before it completes
};

// The answer a handler handed over with `defer`: a held-back copy of the
// exchange's answer, sent through the connection's AnswerOrder.
class DeferredReply final : public DeferredAnswer {
 public:
  DeferredReply(std::shared_ptr<AnswerOrder> order, uint64_t ticket, const Answer& from)
      : order_(std::move(order)), ticket_(ticket), answer_(from) {
    answer_.holdWhole();
  }
  ~DeferredReply() override {
    if (completed_) return;
    if (!answer_.headerWritten()) answer_.writeHeader(500);  // dropped unanswered: never a success
    complete();
  }

  Header& header() override { return answer_.header(); }
  void writeHeader(int status) override { answer_.writeHeader(status); }
  bool headerWritten() const override { return answer_.headerWritten(); }
  void abort() override { answer_.abort(); }
  Result<void> write(std::span<const char> data) override {
    if (completed_) return fail(ErrAnswerDeferred);
    return answer_.write(data);
  }
  Result<void> flush() override { return answer_.flush(); }

  void complete() override {
    if (completed_) return;
    completed_ = true;
    std::string bytes = answer_.takeWhole();
    // Given up: nothing goes out and the connection ends after the answers before it.
    bool closeAfter = bytes.empty() || answer_.closeAfter();
    order_->complete(ticket_, std::move(bytes), closeAfter);
    order_.reset();  // the connection closes when its task ends, not when this goes
  }

 private:
  std::shared_ptr<AnswerOrder> order_;
  uint64_t ticket_;
  Answer answer_;
  bool completed_ = false;
};

using RequestParser = http::request_parser<http::buffer_body>;

// The request body, read from the connection as the handler consumes it.
class BodyReader final : public base::Reader {
 public:
  BodyReader(ConnStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser, const Answer& answer,
             bool expectContinue)
      : stream_(stream), buf_(buf), parser_(parser), answer_(answer), expectContinue_(expectContinue) {
    done_ = parser_.is_done();
    // A body of known length is read straight into the caller's buffer,
    // without the parser's extra copy; chunked bodies go through the parser.
    if (!done_ && !parser_.chunked() && parser_.content_length()) sizedLeft_ = *parser_.content_length();
  }

  Result<size_t> read(std::span<char> out) override {
    if (err_) return fail(err_);
    if (done_) return fail(base::ErrEOF);
    if (out.empty()) return size_t{0};
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (!answer_.sent()) {
        // An interim answer too goes after the answers deferred before it.
        if (auto r = answer_.writeEarlier(); !r) {
          err_ = r.error();
          return fail(err_);
        }
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto r = stream_.conn().writeAll(std::span<const char>(cont.data(), cont.size())); !r) {
          err_ = r.error();
          return fail(err_);
        }
      }
    }
    if (sizedLeft_) return readSized(out);
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      stream_.lastError = Error();
      boost::system::error_code ec;
      readSome(stream_, buf_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t n = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (parser_.is_done()) done_ = true;
      if (ec) {
        if (stream_.lastError) {
          err_ = stream_.lastError.is(base::ErrEOF) ? base::ErrUnexpectedEOF : stream_.lastError;
        } else if (ec == http::error::partial_message) {
          err_ = base::ErrUnexpectedEOF;
        } else {
          err_ = base::errorf("http: invalid request body: {}", ec.message());
        }
        if (n > 0) return n;
        return fail(err_);
      }
      if (n > 0) return n;
      if (done_) return fail(base::ErrEOF);
    }
  }

  bool done() const { return done_; }
  bool failed() const { return static_cast<bool>(err_); }
  // What is left of a body of declared length; nullopt for a chunked one.
  std::optional<uint64_t> leftToRead() const { return sizedLeft_; }

  Result<size_t> readSized(std::span<char> out) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), *sizedLeft_));
    size_t n;
    if (buf_.size() > 0) {  // bytes that arrived together with the header
      n = std::min(want, buf_.size());
      std::memcpy(out.data(), buf_.data().data(), n);
      buf_.consume(n);
    } else {
      auto r = stream_.conn().readSome(out.first(want));
      if (!r) {
        err_ = r.error().is(base::ErrEOF) ? base::ErrUnexpectedEOF : r.error();
        return fail(err_);
      }
      n = *r;
    }
    *sizedLeft_ -= n;
    if (*sizedLeft_ == 0) done_ = true;
    return n;
  }
  bool continueSent() const { return continueSent_; }

  // Reads and drops the rest of the body; false if it is longer than `limit` or broken.
  bool drain(size_t limit) {
    char scratch[16 * 1024];
    size_t total = 0;
    while (!done_) {
      auto n = read(scratch);
      if (!n) return n.error().is(base::ErrEOF);
      total += *n;
      if (total > limit) return false;
    }
    return !err_;
  }

 private:
  ConnStream& stream_;
  boost::beast::flat_buffer& buf_;
  RequestParser& parser_;
  const Answer& answer_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool done_ = false;
  std::optional<uint64_t> sizedLeft_;
  Error err_;
};

std::shared_ptr<DeferredAnswer> Answer::defer() {
  if (broken_ || sent_ || deferred_ || closeAfter_ || body_ == nullptr || !body_->done()) return nullptr;
  ticket_ = order_->reserve();
  auto reply = std::make_shared<DeferredReply>(order_, ticket_, *this);
  deferred_ = true;
  buf_.clear();
  return reply;
}

// A complete short answer for a request that never reaches a handler.
void sendPlain(Conn& conn, int status, std::string_view text) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, statusText(status), text.size(), text);
  (void)conn.writeAll(std::span<const char>(out.data(), out.size()));
}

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

struct Target {
  std::string path, rawPath, rawQuery;
};

std::optional<Target> parseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.path = t.rawPath = "*";
    return t;
  }
  if (!target.empty() && target[0] == '/') {
    // The query is handed on as sent: a malformed escape in it is the
    // handler's business (form parsing reports it), not a bad request.
    size_t q = target.find('?');
    auto u = boost::urls::parse_origin_form(target.substr(0, q));
    if (!u) return std::nullopt;
    t.rawPath = std::string(u->encoded_path());
    t.path = u->path();
    if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
    return t;
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return std::nullopt;
  t.rawPath = std::string(u->encoded_path());
  t.path = u->path();
  if (t.path.empty()) t.path = t.rawPath = "/";
  if (u->has_query()) t.rawQuery = std::string(u->encoded_query());
  return t;
}

// What a request that never reaches the handler gets before the connection
// closes: an answer (status 0: none, the connection just closes).
struct Refusal {
  int status = 0;
  std::string_view text;
};

// Answers a refused request and closes.
void refuse(Conn& conn, const Refusal& r) {
  if (r.status == 0) return;
  sendPlain(conn, r.status, r.text);
  lingerClose(conn);
}

// Idle between requests: the next one's first bytes may take the idle
// time-out (bounded by `requestDeadline`). Read as Beast would, so no extra
// system call is spent. While a deferred answer is open, what the socket did
// not take of it when it was completed is written meanwhile: the client may
// wait for it before it sends more. False when the connection is closed,
// idle too long or cut.
bool awaitNextRequest(Conn& conn, AnswerOrder& order, boost::beast::flat_buffer& buf, Deadline requestDeadline,
                      std::chrono::nanoseconds idleTimeout) {
  Deadline idleEnd = std::min(requestDeadline, deadlineAfter(idleTimeout));
  conn.setReadDeadline(idleEnd);
  conn.setWriteDeadline(idleEnd);  // a client that takes nothing for so long is gone
  while (order.outstanding()) {
    auto woken = conn.waitReadableOr(order.wakeFd(), idleEnd);
    if (!woken) return false;
    if (!*woken) break;
    if (!order.writeReady()) return false;
  }
  auto room = buf.prepare(boost::beast::read_size(buf, 65536));
  auto n = conn.readSome(std::span<char>(static_cast<char*>(room.data()), room.size()));
  if (!n) return false;
  buf.commit(*n);
  return true;
}

// Reads the request line and header fields; a refusal for what cannot be
// parsed (a silent close when the client went away or was too slow).
std::optional<Refusal> readRequestHead(ConnStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser,
                                       size_t headerLimit) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
  parser.body_limit(boost::none);
  stream.lastError = Error();
  boost::system::error_code ec;
  readHeader(stream, buf, parser, ec);
  if (!ec) return std::nullopt;
  if (stream.lastError || ec == http::error::end_of_stream) return Refusal{};  // closed, timed out or cut
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return Refusal{431, "431 Request Header Fields Too Large"};
  return Refusal{400, "400 Bad Request"};
}

// The framing the parser accepts but we do not: a second Host, any transfer
// coding but a lone "chunked" (Beast would take the body's end from a guess,
// and the rest for the next request), and an HTTP/1.1 request without Host.
std::optional<Refusal> checkFraming(const RequestParser& parser) {
  const auto& msg = parser.get();
  int hosts = 0;
  bool badCoding = false;
  for (const auto& f : msg) {
    if (f.name() == http::field::host) {
      ++hosts;
    } else if (f.name() == http::field::transfer_encoding && !equalFold(f.value(), "chunked")) {
      badCoding = true;
    }
  }
  if (hosts > 1) return Refusal{400, "400 Bad Request: too many Host headers"};
  if (badCoding) return Refusal{400, "400 Bad Request: unsupported transfer encoding"};
  if (msg.version() == 11 && hosts == 0) return Refusal{400, "400 Bad Request: missing required Host header"};
  return std::nullopt;
}

// The Request a handler sees (without body and context), or the refusal of
// a malformed target or version or of framing we do not accept.
std::expected<Request, Refusal> describeRequest(const RequestParser& parser, const Conn& conn) {
  const auto& msg = parser.get();
  auto target = parseTarget(std::string_view(msg.target().data(), msg.target().size()));
  if (!target || msg.version() < 10 || msg.version() > 11) return std::unexpected(Refusal{400, "400 Bad Request"});
  if (auto r = checkFraming(parser)) return std::unexpected(*r);
  Request req;
  for (const auto& f : msg) req.header.add(std::string_view(f.name_string()), std::string_view(f.value()));
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = std::move(target->path);
  req.rawPath = std::move(target->rawPath);
  req.rawQuery = std::move(target->rawQuery);
  req.host = req.header.get("Host");
  req.remoteAddr = conn.remoteAddr();
  if (parser.chunked()) {
    req.contentLength = -1;
  } else {
    auto len = parser.content_length();
    req.contentLength = len ? static_cast<int64_t>(*len) : 0;
  }
  return req;
}

// Whether the client waits for "100 Continue"; any other expectation of an
// HTTP/1.1 request is refused with 417.
std::expected<bool, Refusal> expectsContinue(const Request& req, unsigned version) {
  if (version < 11 || !req.header.has("Expect")) return false;
  if (equalFold(req.header.get("Expect"), "100-continue")) return true;
  return std::unexpected(Refusal{417, "417 Expectation Failed"});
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

// After the handler: completes the answer and skips what it left of the
// body; true when the connection can carry the next request.
bool endExchange(Conn& conn, Answer& answer, BodyReader& body, bool keepAlive, bool expectContinue,
                 Deadline requestDeadline, std::chrono::nanoseconds idleTimeout) {
  if (keepAlive && !body.done() && !answer.sent() && !answer.closeAfter()) {
    // The answer has not gone out yet: skip the rest of the body first, or,
    // when that is too much, say in the answer that the connection closes.
    // Otherwise a client could put the connection back into its pool and
    // lose its next request to the close.
    conn.setReadDeadline(std::min(requestDeadline, deadlineAfter(idleTimeout)));
    auto left = body.leftToRead();
    bool tooMuch = left && *left > drainLimit;
    if (tooMuch || body.failed() || (expectContinue && !body.continueSent()) || !body.drain(drainLimit)) {
      answer.closeAfterAnswer();
    }
  }
  if (!answer.finish()) return false;
  if (answer.closeAfter() || !keepAlive) {
    if (!body.done()) lingerClose(conn);
    return false;
  }
  if (body.done()) return true;
  // Skipping what the handler left unread is the server's own wait, like
  // the wait for the next request: it has the idle time-out.
  conn.setReadDeadline(std::min(requestDeadline, deadlineAfter(idleTimeout)));
  if (body.failed() || (expectContinue && !body.continueSent()) || !body.drain(drainLimit)) {
    lingerClose(conn);
    return false;
  }
  return true;
}

// What the requests of one connection share.
struct ConnectionIo {
  Conn& conn;
  std::shared_ptr<AnswerOrder> order;  // answers completed by other tasks, in request order
  ConnStream stream;
  boost::beast::flat_buffer buf;  // bytes read ahead of the parser
  std::shared_ptr<CloseWatch> watch;
  base::Context ctx;  // the connection's: cancelled when it ends or the server stops
  std::weak_ptr<Conn> owner;  // for a request's cutConnection, which may outlive the connection
};

// One request of the connection: head, handler, end of the exchange; false
// when the connection is to close.
bool serveRequest(ConnectionIo& io, const Handler& handler, const ServerOptions& options, Deadline requestDeadline) {
  Conn& conn = io.conn;
  conn.setReadDeadline(std::min(requestDeadline, deadlineAfter(options.headerTimeout)));
  // A refusal, too, comes after the answers deferred before it.
  auto refuseInTurn = [&](const Refusal& r) {
    if (io.order->flush()) refuse(conn, r);
    return false;
  };
  RequestParser parser;
  if (auto r = readRequestHead(io.stream, io.buf, parser, std::max<size_t>(options.maxHeaderBytes, 1024))) {
    return refuseInTurn(*r);
  }
  conn.setReadDeadline(requestDeadline);  // a body has no time-out of the header's
  auto req = describeRequest(parser, conn);
  if (!req) return refuseInTurn(req.error());
  unsigned version = parser.get().version();
  auto expectContinue = expectsContinue(*req, version);
  if (!expectContinue) return refuseInTurn(expectContinue.error());
  bool keepAlive = parser.keep_alive();
  conn.setWriteDeadline(deadlineAfter(options.writeTimeout));
  req->context = io.ctx.child();
  req->cutConnection = [owner = io.owner] {
    if (auto c = owner.lock()) (void)c->abort();
  };

  Answer answer(conn, io.order, req->context, req->method == "HEAD", version == 10, keepAlive);
  auto body = std::make_shared<BodyReader>(io.stream, io.buf, parser, answer, *expectContinue);
  answer.setBody(body.get());
  req->body = body;
  io.watch->arm(req->context);
  base::ScopeGuard disarm([&] {
    io.watch->disarm();
    req->context.cancel();  // the exchange is over
  });
  if (!runHandler(handler, answer, *req, options.logger)) return false;
  // A deferred answer's body was read whole. The ones deferred before it are
  // written first, so that at most one stays open while the next request is
  // served.
  if (answer.deferred()) return static_cast<bool>(io.order->flush(answer.ticket()));
  return endExchange(conn, answer, *body, keepAlive, *expectContinue, requestDeadline, options.idleTimeout);
}

}  // namespace

Server::Server(Handler handler, ServerOptions options) : handler_(std::move(handler)), options_(std::move(options)) {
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
  std::string h(host.empty() ? "0.0.0.0" : host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string portText = std::to_string(port);
  std::string shown = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  if (int rc = ::getaddrinfo(h.c_str(), portText.c_str(), &hints, &list); rc != 0)
    return fail(base::errorf("listen tcp {}:{}: lookup {}: {}", shown, port, h, gai_strerror(rc)));
  base::ScopeGuard freeList([&] { freeaddrinfo(list); });
  int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::errnoError(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, list->ai_addr, list->ai_addrlen) < 0 || ::listen(fd, 1024) < 0) {
    int err = errno;
    ::close(fd);
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return fail(base::errorf("listen tcp {}:{}: bind: {}", shown, port, text));
  }
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  host_ = shown;
  listenFd_ = fd;
  return base::ok();
}

std::string Server::address() const {
  std::string h = host_ == "0.0.0.0" ? "127.0.0.1" : host_ == "[::]" ? "[::1]" : host_;
  return fmt::format("{}:{}", h, port_);
}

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
  size_t bound = options_.maxConnections == 0 ? SIZE_MAX : options_.maxConnections;
  pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    {
      // Beyond the bound, connections wait in the listen backlog.
      std::unique_lock lock(mutex_);
      slotFreed_.wait(lock, [&] { return stopping_ || connections_.size() < bound; });
      if (stopping_) return fail(ErrServerClosed);
    }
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
    reapFinished();
    std::unique_lock lock(mutex_);
    if (stopping_) return fail(ErrServerClosed);
    auto c = std::make_shared<Connection>();
    c->conn = std::move(conn);
    connections_.push_back(c);
    auto it = std::prev(connections_.end());
    try {
      c->task = base::spawn("http connection " + c->conn->remoteAddr(), [this, c, it] {
        // However the task ends, the connection leaves the list (its socket
        // is closed when the task lets go of it) and its slot frees.
        base::ScopeGuard unregister([&] {
          std::lock_guard g(mutex_);
          finished_.push_back(std::move(c->task));
          connections_.erase(it);
          slotFreed_.notify_all();
        });
        serveConnection(c->conn);
      });
    } catch (const std::exception& e) {
      // No task for it (threads exhausted): this connection is dropped, the
      // listener goes on.
      connections_.erase(it);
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
    slotFreed_.notify_all();
  }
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

void Server::serveConnection(const std::shared_ptr<Conn>& shared) {
  Conn& conn = *shared;
  size_t headerLimit = std::max<size_t>(options_.maxHeaderBytes, 1024);
  // Registered once for the connection's life; each request arms its own
  // context, a child of the connection's (so requests do not all register
  // with the server's root).
  ConnectionIo io{conn,
                  std::make_shared<AnswerOrder>(shared),
                  ConnStream(conn),
                  boost::beast::flat_buffer(headerLimit + 256 * 1024),
                  watcher_->watch(conn.fd()),
                  root_.child(),
                  shared};
  base::ScopeGuard unwatch([&] {
    watcher_->unwatch(io.watch, conn.fd());
    io.ctx.cancel();
  });
  // Beast reads as much as the buffer's free capacity: give it room for
  // large reads, or bodies arrive 512 bytes per system call.
  io.buf.reserve(128 * 1024);
  for (bool first = true;; first = false) {
    if (conn.aborted()) return;
    Deadline requestDeadline = deadlineAfter(options_.readTimeout);
    conn.setWriteDeadline(noDeadline);
    if (!first && io.buf.size() == 0 &&
        !awaitNextRequest(conn, *io.order, io.buf, requestDeadline, options_.idleTimeout)) {
      break;
    }
    if (!serveRequest(io, handler_, options_, requestDeadline)) break;
  }
  // However the connection ends, answers deferred and still open go out
  // first (a client may have closed its sending side and wait for them);
  // one that takes nothing for the idle time-out is gone.
  conn.setWriteDeadline(deadlineAfter(options_.idleTimeout));
  (void)io.order->flush();
}

}  // namespace fenwox::net
