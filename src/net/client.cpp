#include "net/client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>
#include <cstring>
#include <optional>
#include <condition_variable>
#include <vector>

#include "base/format.h"
#include "base/scope_guard.h"
#include "base/task.h"
#include "net/conn_stream.h"
#include "net/reply.h"

namespace fenwox::net {

namespace http = boost::beast::http;
using base::Error;
using base::fail;
using base::Result;

inline const Error ErrResponseHeaderTimeout = Error::sentinel("net/http: timeout awaiting response headers");

namespace {

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "Get", "Post": the method as messages show it.
std::string methodWord(std::string_view m) {
  std::string out(m);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

void appendSanitized(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The sending side of one exchange, shared by the writer task and the body reader.
struct WriteState {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  Error err;
  Clock::time_point doneAt;
};

using ResponseParser = http::response_parser<http::buffer_body>;

// Streams the request body (raw or chunked) after the head was sent; the
// error that ended it, if any.
Error sendBody(Conn& conn, base::Reader& body, int64_t length) {
  std::vector<char> buf(256 * 1024);  // large writes: few system calls per byte
  uint64_t total = 0;
  bool chunked = length < 0;
  for (;;) {
    auto n = body.read(buf);
    if (!n) {
      if (!n.error().is(base::ErrEOF)) return base::wrap("http: request body read failed: {}", n.error());
      break;
    }
    if (*n == 0) continue;
    total += *n;
    if (length >= 0 && total > static_cast<uint64_t>(length))
      return base::errorf("http: ContentLength={} with Body length {}", length, total);
    char head[24];
    iovec iov[3];
    int k = 0;
    if (chunked) {
      auto end = fmt::format_to(head, "{:x}\r\n", *n);
      iov[k++] = {head, static_cast<size_t>(end - head)};
    }
    iov[k++] = {buf.data(), *n};
    if (chunked) iov[k++] = {const_cast<char*>("\r\n"), 2};
    if (auto r = conn.writeAll(std::span<const iovec>(iov, k)); !r) return r.error();
  }
  if (length >= 0 && total != static_cast<uint64_t>(length))
    return base::errorf("http: ContentLength={} with Body length {}", length, total);
  if (chunked) {
    if (auto r = conn.writeAll(std::span<const char>("0\r\n\r\n", 5)); !r) return r.error();
  }
  return Error();
}

// The body writer task. However the sending ends (the caller's Reader may
// even throw), the exchange learns of it: an error cuts the connection, and
// the state says "done".
void writeBody(Conn& conn, base::Reader& body, int64_t length, WriteState& st) {
  Error err;
  try {
    err = sendBody(conn, body, length);
  } catch (const std::exception& e) {
    err = base::errorf("http: request body read failed: {}", e.what());
  } catch (...) {
    err = Error::make("http: request body read failed: unknown exception");
  }
  {
    // Recorded before the cut below, so that a reader woken by the cut finds
    // this error rather than only "use of closed network connection".
    std::lock_guard g(st.mutex);
    st.done = true;
    st.err = err;
    st.doneAt = Clock::now();
    st.changed.notify_all();
  }
  if (err) (void)conn.abort();  // the exchange cannot complete
}

// The answer's body, read from the connection; owns the exchange's remains.
class ClientBody final : public base::ReadCloser {
 public:
  ClientBody(std::weak_ptr<Transport> transport, std::string key, std::shared_ptr<Conn> conn,
             std::unique_ptr<boost::beast::flat_buffer> buf, std::unique_ptr<ResponseParser> parser,
             std::shared_ptr<WriteState> ws, base::Task writer, std::shared_ptr<base::Reader> reqBody,
             base::StopHook cancelHook, base::Context ctx)
      : transport_(std::move(transport)),
        key_(std::move(key)),
        conn_(std::move(conn)),
        stream_(*conn_),
        buf_(std::move(buf)),
        parser_(std::move(parser)),
        ws_(std::move(ws)),
        writer_(std::move(writer)),
        reqBody_(std::move(reqBody)),
        cancelHook_(std::move(cancelHook)),
        ctx_(std::move(ctx)) {
    if (parser_->is_done()) {
      finishExchange();
    } else if (!parser_->chunked() && parser_->content_length()) {
      // Read straight into the caller's buffer, without the parser's copy.
      sizedLeft_ = *parser_->content_length();
    }
  }
  ~ClientBody() override { (void)close(); }

  Result<size_t> read(std::span<char> out) override {
    if (closed_) return fail(Error::make("http: read on closed response body"));
    if (err_) return fail(err_);
    if (!conn_ && eof_) return fail(base::ErrEOF);
    if (out.empty()) return size_t{0};
    if (sizedLeft_) return readSized(out);
    for (;;) {
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      stream_.lastError = Error();
      boost::system::error_code ec;
      readSome(stream_, *buf_, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t n = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec) {
        err_ = mapError(ec);
        abortExchange();
        if (n > 0) return n;
        return fail(err_);
      }
      if (parser_->is_done()) finishExchange();
      if (n > 0) return n;
      if (eof_) return fail(base::ErrEOF);
    }
  }

  Result<size_t> readSized(std::span<char> out) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), *sizedLeft_));
    size_t n;
    if (buf_->size() > 0) {  // bytes that arrived together with the header
      n = std::min(want, buf_->size());
      std::memcpy(out.data(), buf_->data().data(), n);
      buf_->consume(n);
    } else {
      auto r = conn_->readSome(out.first(want));
      if (!r) {
        boost::system::error_code ec(boost::asio::error::connection_aborted);
        stream_.lastError = r.error();
        err_ = mapError(ec);
        abortExchange();
        return fail(err_);
      }
      n = *r;
    }
    *sizedLeft_ -= n;
    if (*sizedLeft_ == 0) {
      sizedLeft_.reset();
      finishExchange();
    }
    return n;
  }

  Result<void> close() override {
    if (closed_) return base::ok();
    closed_ = true;
    if (conn_) abortExchange();
    return base::ok();
  }

 private:
  Error mapError(const boost::system::error_code& ec) {
    if (ctx_.cancelled()) return ctx_.err();
    if (ws_) {
      std::lock_guard g(ws_->mutex);
      if (ws_->err && !ws_->err.is(ErrConnAborted)) return ws_->err;
    }
    if (stream_.lastError) {
      if (stream_.lastError.is(base::ErrEOF)) return base::ErrUnexpectedEOF;
      return stream_.lastError;
    }
    if (ec == http::error::partial_message) return base::ErrUnexpectedEOF;
    return base::errorf("http: invalid response body: {}", ec.message());
  }

  // The body has been read completely: reuse the connection if sound.
  void finishExchange() {
    eof_ = true;
    bool reusable = parser_->keep_alive() && !conn_->aborted() && buf_->size() == 0;
    if (ws_) {
      std::unique_lock lock(ws_->mutex);
      // A body still being sent after a complete answer is cut off.
      if (!ws_->done || ws_->err) reusable = false;
    }
    if (!reusable) {
      abortExchange();
      return;
    }
    writer_.join();
    cancelHook_.reset();
    auto t = transport_.lock();
    auto conn = std::move(conn_);
    if (t) t->putIdle(key_, std::move(conn));
    else (void)conn->abort();
  }

  void abortExchange() {
    if (!conn_) return;
    (void)conn_->abort();
    if (writer_.joinable()) {
      bool running;
      {
        std::lock_guard g(ws_->mutex);
        running = !ws_->done;
      }
      // A writer waiting for the caller's body is woken by closing it.
      if (running) {
        if (auto* c = dynamic_cast<base::Closer*>(reqBody_.get())) (void)c->close();
      }
      writer_.join();
    }
    cancelHook_.reset();
    conn_.reset();
  }

  std::weak_ptr<Transport> transport_;
  std::string key_;
  std::shared_ptr<Conn> conn_;
  ConnStream stream_;
  std::unique_ptr<boost::beast::flat_buffer> buf_;
  std::unique_ptr<ResponseParser> parser_;
  std::shared_ptr<WriteState> ws_;
  base::Task writer_;
  std::shared_ptr<base::Reader> reqBody_;
  base::StopHook cancelHook_;
  base::Context ctx_;
  std::optional<uint64_t> sizedLeft_;
  bool eof_ = false;
  bool closed_ = false;
  Error err_;
};

}  // namespace

Result<ClientRequest> makeRequest(std::string_view method, std::string_view url, std::shared_ptr<base::Reader> body) {
  std::string m(method.empty() ? "GET" : method);
  for (char c : m) {
    if (!isTokenChar(c)) return fail(base::errorf("net/http: invalid method {}", base::quote(m)));
  }
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(base::errorf("parse {}: {}", base::quote(url), u.error().message()));
  if (!u->has_authority() || u->encoded_host().empty())
    return fail(base::errorf("parse {}: missing host in URL", base::quote(url)));
  ClientRequest r;
  r.method = std::move(m);
  r.url = std::string(url);
  if (u->host_type() == boost::urls::host_type::ipv6) {
    r.host = std::string(u->host_address());
  } else {
    r.host = u->host();
  }
  if (u->has_port()) {
    if (u->port().empty()) {
      r.port = 80;
    } else if (u->port_number() == 0 && u->port() != "0") {
      return fail(base::errorf("parse {}: invalid port", base::quote(url)));
    } else {
      r.port = u->port_number();
    }
  }
  r.hostHeader = std::string(u->encoded_host_and_port());
  if (!u->port().empty() || !u->has_port()) {
  } else {
    r.hostHeader.pop_back();  // "host:" with an empty port
  }
  r.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) {
    r.target.push_back('?');
    r.target.append(u->encoded_query());
  }
  // Scheme checked here only for the text kept; roundTrip refuses others.
  r.header = Header();
  if (body) {
    if (auto* s = dynamic_cast<base::StringReader*>(body.get())) r.contentLength = static_cast<int64_t>(s->remaining());
    if (auto* s = dynamic_cast<base::OwnedStringReader*>(body.get())) r.contentLength = static_cast<int64_t>(s->remaining());
  }
  r.body = std::move(body);
  return r;
}

std::shared_ptr<Transport> Transport::make(TransportOptions options) {
  return std::make_shared<Transport>(std::move(options));
}

Transport::Transport(TransportOptions options) : options_(std::move(options)) {}

Transport::~Transport() { closeIdleConnections(); }

size_t Transport::idleCount() const {
  std::lock_guard g(mutex_);
  size_t n = 0;
  for (const auto& [k, v] : idle_) n += v.size();
  return n;
}

void Transport::closeIdleConnections() {
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle;
  {
    std::lock_guard g(mutex_);
    idle.swap(idle_);
  }
  for (auto& [k, v] : idle) {
    for (auto& c : v) (void)c->abort();
  }
}

void Transport::putIdle(const std::string& key, std::shared_ptr<Conn> conn) {
  {
    std::lock_guard g(mutex_);
    auto& list = idle_[key];
    if (list.size() < options_.maxIdlePerHost) {
      conn->setReadDeadline(noDeadline);
      conn->setWriteDeadline(noDeadline);
      list.push_back(std::move(conn));
      return;
    }
  }
  (void)conn->abort();
}

std::shared_ptr<Conn> Transport::takeIdle(const std::string& key) {
  std::vector<std::shared_ptr<Conn>> broken;
  std::shared_ptr<Conn> out;
  {
    std::lock_guard g(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      if (c->idleBroken()) {
        broken.push_back(std::move(c));
        continue;
      }
      out = std::move(c);
      break;
    }
  }
  for (auto& c : broken) (void)c->abort();
  return out;
}

Result<Response> Transport::roundTrip(ClientRequest& req) {
  if (req.url.rfind("http://", 0) != 0 && req.url.rfind("HTTP://", 0) != 0) {
    auto colon = req.url.find(':');
    return fail(base::errorf("unsupported protocol scheme {}",
                             base::quote(colon == std::string::npos ? "" : req.url.substr(0, colon))));
  }
  if (req.context.cancelled()) return fail(req.context.err());
  std::string key = fmt::format("{}:{}", req.host, req.port);
  for (int attempt = 0;; ++attempt) {
    auto conn = takeIdle(key);
    bool reused = conn != nullptr;
    if (!conn) {
      Result<std::shared_ptr<Conn>> dialed = options_.dial ? options_.dial(req.host, req.port, req.context)
                                                           : dialTCP(req.host, req.port, options_.connectTimeout, req.context);
      if (!dialed) return fail(dialed.error());
      conn = std::move(*dialed);
      if (options_.onConnect) options_.onConnect(conn);
    }
    bool retryable = false;
    auto r = exchange(req, conn, key, reused, &retryable);
    if (r || !(reused && retryable && attempt == 0)) return r;
  }
}

Result<Response> Transport::exchange(ClientRequest& req, std::shared_ptr<Conn> conn, const std::string& key, bool reused,
                                     bool* retryable) {
  conn->setReadDeadline(req.deadline);
  conn->setWriteDeadline(req.deadline);
  auto hook = req.context.onCancel([conn] { (void)conn->abort(); });
  auto cancelled = [&]() -> Error { return req.context.cancelled() ? req.context.err() : Error(); };

  bool hasBody = req.body != nullptr && req.contentLength != 0;
  std::string head;
  head.reserve(256);
  head += req.method;
  head.push_back(' ');
  head += req.target;
  head += " HTTP/1.1\r\nHost: ";
  appendSanitized(head, req.header.has("Host") ? req.header.get("Host") : req.hostHeader);
  head += "\r\n";
  for (const auto& [k, v] : req.header.fields()) {
    if (equalFold(k, "Host") || equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding")) continue;
    appendSanitized(head, k);
    head += ": ";
    appendSanitized(head, v);
    head += "\r\n";
  }
  if (hasBody) {
    if (req.contentLength >= 0) {
      head += "Content-Length: " + std::to_string(req.contentLength) + "\r\n";
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";

  if (auto w = conn->writeAll(std::span<const char>(head.data(), head.size())); !w) {
    (void)conn->abort();
    if (auto c = cancelled()) return fail(c);
    *retryable = reused && !hasBody;
    return fail(w.error());
  }

  std::shared_ptr<WriteState> ws;
  base::Task writer;
  if (hasBody) {
    ws = std::make_shared<WriteState>();
    try {
      writer = base::spawn("http request body " + req.url,
                           [conn, body = req.body, len = req.contentLength, ws] { writeBody(*conn, *body, len, *ws); });
    } catch (const std::exception& e) {  // threads exhausted
      (void)conn->abort();
      return fail(base::errorf("http: cannot start the request body writer: {}", e.what()));
    }
  } else {
    ws = nullptr;
  }
  base::ScopeGuard stopWriter([&] {
    if (!writer.joinable()) return;
    (void)conn->abort();
    bool running;
    {
      std::lock_guard g(ws->mutex);
      running = !ws->done;
    }
    if (running) {
      if (auto* c = dynamic_cast<base::Closer*>(req.body.get())) (void)c->close();
    }
    writer.join();
  });

  // The answer's header may begin only within the response-header time-out
  // after the request has been sent completely.
  Deadline headerDeadline = req.deadline;
  if (options_.responseHeaderTimeout.count() > 0) {
    for (;;) {
      bool sent = true;
      Clock::time_point sentAt = Clock::now();
      if (ws) {
        std::lock_guard g(ws->mutex);
        sent = ws->done;
        if (sent) sentAt = ws->doneAt;
      }
      headerDeadline = std::min(req.deadline, sentAt + options_.responseHeaderTimeout);
      auto r = conn->waitReadable(headerDeadline);
      if (r) break;
      bool overall = Clock::now() >= req.deadline;
      if (!r.error().is(ErrTimeout) || overall) {
        (void)conn->abort();
        if (auto c = cancelled()) return fail(c);
        if (ws) {
          std::lock_guard g(ws->mutex);
          if (ws->err && !ws->err.is(ErrConnAborted)) return fail(ws->err);
        }
        return fail(r.error());
      }
      if (sent) {
        (void)conn->abort();
        return fail(ErrResponseHeaderTimeout);
      }
      // Still sending: the clock starts only when the body is out.
    }
  }
  conn->setReadDeadline(headerDeadline);

  auto buf = std::make_unique<boost::beast::flat_buffer>((1 << 20) + 256 * 1024);
  buf->reserve(128 * 1024);  // room for large reads (Beast reads the free capacity)
  std::unique_ptr<ResponseParser> parser;
  ConnStream stream(*conn);
  bool sawByte = false;
  for (;;) {
    parser = std::make_unique<ResponseParser>();
    parser->body_limit(boost::none);
    parser->header_limit(1 << 20);
    if (req.method == "HEAD") parser->skip(true);
    stream.lastError = Error();
    boost::system::error_code ec;
    size_t before = buf->size();
    readHeader(stream, *buf, *parser, ec);
    if (buf->size() != before || parser->got_some()) sawByte = true;
    if (ec) {
      (void)conn->abort();
      if (auto c = cancelled()) return fail(c);
      if (ws) {
        std::lock_guard g(ws->mutex);
        if (ws->err && !ws->err.is(ErrConnAborted)) return fail(ws->err);
      }
      if (stream.lastError) {
        if (stream.lastError.is(ErrTimeout) && options_.responseHeaderTimeout.count() > 0 &&
            headerDeadline < req.deadline)
          return fail(ErrResponseHeaderTimeout);
        *retryable = reused && !hasBody && !sawByte &&
                     (stream.lastError.is(base::ErrEOF) || !stream.lastError.is(ErrTimeout));
        if (stream.lastError.is(base::ErrEOF)) return fail(Error::wrapping("EOF", base::ErrEOF));
        return fail(stream.lastError);
      }
      return fail(base::errorf("net/http: malformed HTTP response: {}", ec.message()));
    }
    int status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers
    break;
  }
  conn->setReadDeadline(req.deadline);

  auto& msg = parser->get();
  Response resp;
  resp.status = msg.result_int();
  auto reason = msg.reason();
  resp.statusText = std::to_string(resp.status) + " " +
                    (reason.empty() ? std::string(statusText(resp.status)) : std::string(reason));
  for (const auto& f : msg) resp.header.add(std::string_view(f.name_string()), std::string_view(f.value()));
  if (parser->chunked()) {
    resp.contentLength = -1;
  } else if (auto len = parser->content_length()) {
    resp.contentLength = static_cast<int64_t>(*len);
  } else {
    resp.contentLength = parser->is_done() ? 0 : -1;
  }
  resp.requestMethod = req.method;
  resp.requestUrl = req.url;
  stopWriter.dismiss();
  resp.body = std::make_unique<ClientBody>(weak_from_this(), key, std::move(conn), std::move(buf), std::move(parser),
                                           std::move(ws), std::move(writer), req.body, std::move(hook), req.context);
  return resp;
}

Client::Client(std::shared_ptr<RoundTripper> transport, std::chrono::nanoseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

ClientResult Client::Do(ClientRequest req) {
  ClientResult out;
  if (timeout_.count() > 0) req.deadline = std::min(req.deadline, Clock::now() + timeout_);
  auto r = transport_->roundTrip(req);
  if (!r) {
    Error e = r.error();
    std::string text = e.message();
    if ((e.is(ErrTimeout) || e.is(ErrResponseHeaderTimeout)) && req.deadline != noDeadline && Clock::now() >= req.deadline)
      text = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    out.err = base::wrapf(e, "{} {}: {}", methodWord(req.method), base::quote(req.url), text);
    return out;
  }
  out.response = std::move(*r);
  int s = out.response->status;
  if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && out.response->header.has("Location")) {
    std::string loc = out.response->header.get("Location");
    auto base = boost::urls::parse_uri(req.url);
    auto ref = boost::urls::parse_uri_reference(loc);
    if (base && ref) {
      boost::urls::url dest;
      if (boost::urls::resolve(*base, *ref, dest)) loc = std::string(dest.buffer());
    }
    std::string method = (s == 307 || s == 308 || req.method == "HEAD") ? req.method : "GET";
    out.err = Error::wrapping(fmt::format("Redirect encountered in request {} {}", method, loc), ErrRedirect);
  }
  return out;
}

ClientResult Client::get(std::string_view url) {
  auto r = makeRequest("GET", url);
  if (!r) return ClientResult{std::nullopt, r.error()};
  return Do(std::move(*r));
}

ClientResult Client::post(std::string_view url, std::string_view contentType, std::shared_ptr<base::Reader> body) {
  auto r = makeRequest("POST", url, std::move(body));
  if (!r) return ClientResult{std::nullopt, r.error()};
  r->header.set("Content-Type", contentType);
  return Do(std::move(*r));
}

}  // namespace fenwox::net
