#include "net/client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

#include "base/fault.h"
#include "base/format.h"
#include "net/body_sender.h"
#include "net/client_body.h"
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

// A body in memory up to this size goes out in the header's write, without a
// task of its own: it fits the socket's buffers, so the write cannot wait on
// a server that answers before it reads.
constexpr size_t inlineBodyLimit = 16 * 1024;

// The request line and header fields, with the body's framing.
std::string requestHead(const ClientRequest& req) {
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
  if (!req.body.empty()) {
    if (req.body.length() >= 0) {
      head += "Content-Length: " + std::to_string(req.body.length()) + "\r\n";
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  return head;
}

bool sentInline(const RequestBody& body) {
  return !body.empty() && body.inMemory() && body.length() >= 0 &&
         static_cast<uint64_t>(body.length()) <= inlineBodyLimit;
}

// Appends a body sent inline (see sentInline) to `out`; its length must be
// the one declared.
Error appendInline(std::string& out, const RequestBody& body) {
  const uint64_t length = static_cast<uint64_t>(body.length());
  const size_t start = out.size();
  out.resize(start + length + 1);  // one more: a longer body shows
  uint64_t total = 0;
  try {
    for (;;) {
      auto n = body.reader()->read(std::span<char>(out).subspan(start + std::min(total, length)));
      if (!n) {
        if (!n.error().is(base::ErrEOF)) return base::wrap("http: request body read failed: {}", n.error());
        break;
      }
      total += *n;
      if (total > length) break;
    }
  } catch (const std::exception& e) {
    return base::errorf("http: request body read failed: {}", e.what());
  }
  if (total != length) return base::errorf("http: ContentLength={} with Body length {}", length, total);
  out.resize(start + length);
  return Error();
}

}  // namespace

// Why an exchange failed, and whether it may be tried once more.
struct Transport::Failure {
  Error err;
  // Nothing of the request can have counted: it had no body, and the
  // connection broke before any byte of an answer (a pooled connection that
  // the server had closed meanwhile).
  bool stale = false;
};

namespace {

using Failure = Transport::Failure;

// Ends a failed step of an exchange: the connection is cut. A cancelled
// request reports its reason, a body that could not be sent its own error,
// anything else `err`.
Failure cut(Conn& conn, const ClientRequest& req, const BodySender* sender, Error err, bool stale = false) {
  (void)conn.abort();
  if (req.context.cancelled()) return Failure{req.context.err()};
  if (sender) {
    if (auto e = sender->failure()) return Failure{e};
  }
  return Failure{std::move(err), stale};
}

// Writes the request's head, with a small body in memory in the same write,
// and starts the task that streams any other body (null: nothing to stream).
std::expected<std::unique_ptr<BodySender>, Failure> sendRequest(const std::shared_ptr<Conn>& conn,
                                                                 const ClientRequest& req) {
  std::string head = requestHead(req);
  const bool inlined = sentInline(req.body);
  if (inlined) {
    if (auto e = appendInline(head, req.body)) return std::unexpected(cut(*conn, req, nullptr, e));
  }
  if (auto w = conn->writeAll(std::span<const char>(head.data(), head.size())); !w)
    return std::unexpected(cut(*conn, req, nullptr, w.error(), req.body.empty()));
  if (req.body.empty() || inlined) return nullptr;
  try {
    return std::make_unique<BodySender>(conn, req.body, "http request body " + req.url);
  } catch (const std::exception& e) {  // threads exhausted
    (void)conn->abort();
    return std::unexpected(Failure{base::errorf("http: cannot start the request body writer: {}", e.what())});
  }
}

// Waits until the answer begins: within `timeout` (0: no limit) after the
// request was sent completely, at most until the request's deadline.
// Returns the deadline the answer's header has to meet.
std::expected<Deadline, Failure> awaitAnswer(Conn& conn, const ClientRequest& req, const BodySender* sender,
                                             std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return req.deadline;
  for (;;) {
    bool sent = true;
    Clock::time_point sentAt = Clock::now();
    if (sender) {
      auto st = sender->state();
      sent = st.done;
      if (sent) sentAt = st.doneAt;
    }
    Deadline headerDeadline = std::min(req.deadline, sentAt + timeout);
    auto r = conn.waitReadable(headerDeadline);
    if (r) return headerDeadline;
    bool overall = Clock::now() >= req.deadline;
    if (!r.error().is(ErrTimeout) || overall) return std::unexpected(cut(conn, req, sender, r.error()));
    if (sent) {
      (void)conn.abort();
      return std::unexpected(Failure{ErrResponseHeaderTimeout});
    }
    // Still sending: the clock starts only when the body is out.
  }
}

struct AnswerHead {
  std::unique_ptr<boost::beast::flat_buffer> buf;
  std::unique_ptr<ResponseParser> parser;
};

// Reads the answer's header, passing over interim (1xx) answers.
// `headerTimed`: the deadline is the response-header time-out's.
std::expected<AnswerHead, Failure> readAnswerHead(Conn& conn, const ClientRequest& req, const BodySender* sender,
                                                  bool headerTimed) {
  AnswerHead a;
  a.buf = std::make_unique<boost::beast::flat_buffer>((1 << 20) + 256 * 1024);
  a.buf->reserve(16 * 1024);  // a header's worth; a body read through the parser gets more room
  ConnStream stream(conn);
  bool sawByte = false;
  for (;;) {
    a.parser = std::make_unique<ResponseParser>();
    a.parser->body_limit(boost::none);
    a.parser->header_limit(1 << 20);
    if (req.method == "HEAD") a.parser->skip(true);
    stream.lastError = Error();
    boost::system::error_code ec;
    size_t before = a.buf->size();
    readHeader(stream, *a.buf, *a.parser, ec);
    if (a.buf->size() != before || a.parser->got_some()) sawByte = true;
    if (ec) {
      const Error& last = stream.lastError;
      if (!last) return std::unexpected(cut(conn, req, sender, base::errorf("net/http: malformed HTTP response: {}", ec.message())));
      if (last.is(ErrTimeout) && headerTimed) return std::unexpected(cut(conn, req, sender, ErrResponseHeaderTimeout));
      bool stale = req.body.empty() && !sawByte && (last.is(base::ErrEOF) || !last.is(ErrTimeout));
      if (last.is(base::ErrEOF)) return std::unexpected(cut(conn, req, sender, Error::wrapping("EOF", base::ErrEOF), stale));
      return std::unexpected(cut(conn, req, sender, last, stale));
    }
    int status = a.parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers
    return a;
  }
}

// The answer's status and header fields as a Response (without its body).
Response describeAnswer(const ClientRequest& req, const ResponseParser& parser) {
  const auto& msg = parser.get();
  Response resp;
  resp.status = msg.result_int();
  auto reason = msg.reason();
  resp.statusText = std::to_string(resp.status) + " " +
                    (reason.empty() ? std::string(statusText(resp.status)) : std::string(reason));
  for (const auto& f : msg) resp.header.add(std::string_view(f.name_string()), std::string_view(f.value()));
  if (parser.chunked()) {
    resp.contentLength = -1;
  } else if (auto len = parser.content_length()) {
    resp.contentLength = static_cast<int64_t>(*len);
  } else {
    resp.contentLength = parser.is_done() ? 0 : -1;
  }
  resp.requestMethod = req.method;
  resp.requestUrl = req.url;
  return resp;
}

}  // namespace

Result<ClientRequest> makeRequest(std::string_view method, std::string_view url, RequestBody body) {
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
  if (u->has_port() && u->port().empty()) r.hostHeader.pop_back();  // "host:" with an empty port
  r.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) {
    r.target.push_back('?');
    r.target.append(u->encoded_query());
  }
  // Scheme checked here only for the text kept; roundTrip refuses others.
  r.body = std::move(body);
  return r;
}

std::shared_ptr<Transport> Transport::make(TransportOptions options) {
  return std::make_shared<Transport>(std::move(options));
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), idle_(std::make_shared<IdlePool>(options_.maxIdlePerHost)) {}

Transport::~Transport() { closeIdleConnections(); }

size_t Transport::idleCount() const { return idle_->count(); }

void Transport::closeIdleConnections() { idle_->closeAll(); }

Result<std::shared_ptr<Conn>> Transport::dial(ClientRequest& req) {
  auto dialed = options_.dial ? options_.dial(req.host, req.port, req.context)
                              : dialTCP(req.host, req.port, options_.connectTimeout, req.context);
  if (dialed && options_.onConnect) options_.onConnect(*dialed);
  return dialed;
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
    auto conn = idle_->take(key);
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = dial(req);
      if (!dialed) return fail(dialed.error());
      conn = std::move(*dialed);
    }
    auto r = exchange(req, std::move(conn), key);
    if (r) return std::move(*r);
    // A pooled connection that the server had closed: once more, afresh.
    if (!(reused && r.error().stale && attempt == 0)) return fail(std::move(r.error().err));
  }
}

std::expected<Response, Transport::Failure> Transport::exchange(ClientRequest& req, std::shared_ptr<Conn> conn,
                                                                const std::string& key) {
  conn->setReadDeadline(req.deadline);
  conn->setWriteDeadline(req.deadline);
  auto hook = req.context.onCancel([conn] { (void)conn->abort(); });

  auto sender = sendRequest(conn, req);
  if (!sender) return std::unexpected(std::move(sender.error()));
  // Whatever fails from here on stops the body's task (the sender's destructor).
  std::chrono::nanoseconds headerTimeout = options_.responseHeaderTimeout;
  if (headerTimeout.count() > 0) headerTimeout += std::max(req.extraHeaderWait, std::chrono::nanoseconds(0));
  auto headerDeadline = awaitAnswer(*conn, req, sender->get(), headerTimeout);
  if (!headerDeadline) return std::unexpected(std::move(headerDeadline.error()));
  conn->setReadDeadline(*headerDeadline);
  bool headerTimed = headerTimeout.count() > 0 && *headerDeadline < req.deadline;
  auto head = readAnswerHead(*conn, req, sender->get(), headerTimed);
  if (!head) return std::unexpected(std::move(head.error()));
  conn->setReadDeadline(req.deadline);

  Response resp = describeAnswer(req, *head->parser);
  resp.body = std::make_unique<ClientBody>(ExchangeRemains{idle_, key, std::move(conn), std::move(head->buf),
                                                           std::move(head->parser), std::move(*sender),
                                                           std::move(hook), req.context});
  return resp;
}

ClientResult ClientResult::failed(Error err) {
  ClientResult r;
  r.err_ = std::move(err);
  return r;
}

ClientResult ClientResult::answered(Response response, Error err) {
  ClientResult r;
  r.response_ = std::move(response);
  r.err_ = std::move(err);
  return r;
}

Response& ClientResult::response() {
  if (!response_) base::fault("http: no response in the result");
  return *response_;
}

Client::Client(std::shared_ptr<RoundTripper> transport, std::chrono::nanoseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

namespace {

// The error of a redirect answer, or none.
Error redirectError(const ClientRequest& req, const Response& resp) {
  int s = resp.status;
  if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || !resp.header.has("Location")) return Error();
  std::string loc = resp.header.get("Location");
  auto base = boost::urls::parse_uri(req.url);
  auto ref = boost::urls::parse_uri_reference(loc);
  if (base && ref) {
    boost::urls::url dest;
    if (boost::urls::resolve(*base, *ref, dest)) loc = std::string(dest.buffer());
  }
  std::string method = (s == 307 || s == 308 || req.method == "HEAD") ? req.method : "GET";
  return Error::wrapping(fmt::format("Redirect encountered in request {} {}", method, loc), ErrRedirect);
}

}  // namespace

ClientResult Client::Do(ClientRequest req) {
  if (timeout_.count() > 0) req.deadline = std::min(req.deadline, Clock::now() + timeout_);
  auto r = transport_->roundTrip(req);
  if (!r) {
    Error e = r.error();
    std::string text = e.message();
    if ((e.is(ErrTimeout) || e.is(ErrResponseHeaderTimeout)) && req.deadline != noDeadline && Clock::now() >= req.deadline)
      text = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    return ClientResult::failed(base::wrapf(e, "{} {}: {}", methodWord(req.method), base::quote(req.url), text));
  }
  Error redirect = redirectError(req, *r);
  return ClientResult::answered(std::move(*r), std::move(redirect));
}

ClientResult Client::get(std::string_view url) {
  auto r = makeRequest("GET", url);
  if (!r) return ClientResult::failed(r.error());
  return Do(std::move(*r));
}

ClientResult Client::post(std::string_view url, std::string_view contentType, RequestBody body) {
  auto r = makeRequest("POST", url, std::move(body));
  if (!r) return ClientResult::failed(r.error());
  r->header.set("Content-Type", contentType);
  return Do(std::move(*r));
}

}  // namespace fenwox::net
