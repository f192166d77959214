// HTTP/1.1 client: requests, responses, pooling transports and the client.
//
// A `ClientRequest` names an absolute http URL; its body (a RequestBody) is
// either a few bytes in memory, written together with the header, or a stream
// sent by a task of the exchange while the answer is already being read (full
// duplex): `roundTrip` returns as soon as the answer's header has arrived, and
// that task keeps sending the body. The answer's body is a stream read from
// the connection; reading it to the end returns a sound connection to the
// pool, while closing or destroying it early cuts the connection.
//
// `Transport` keeps idle connections per host:port, dials with a connect
// time-out, waits for the answer's header at most the response-header
// time-out after the request was sent, and calls `onConnect` for every
// connection it opens (a scoped owner can then cut them). `Client` adds the
// overall time-out (from sending until the body has been read) and the
// redirect rule: a redirect is never followed; the 3xx answer comes back
// together with the error "Redirect encountered in request ...".
// Cancelling the request's context cuts its connection.
//
// Transports and clients are thread-safe and shared by many tasks; a
// ClientRequest and a Response belong to one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "net/conn.h"
#include "net/header.h"
#include "net/idle_pool.h"
#include "net/request_body.h"

namespace fenwox::net {

// The cause of every redirect error of `Client::Do`.
inline const base::Error ErrRedirect = base::Error::sentinel("Redirect encountered");

struct ClientRequest {
  std::string method = "GET";
  std::string url;         // absolute, as given
  std::string host;        // host name or address, without brackets
  uint16_t port = 80;
  std::string hostHeader;  // "host[:port]" as sent in Host
  std::string target;      // path and query as sent ("/a/b?x=1")
  Header header;
  // The body and its length (none by default); see request_body.h for what
  // the exchange does with each kind.
  RequestBody body;
  // Cancels the exchange; set by the caller.
  base::Context context;
  // Overall limit for the exchange including reading the answer's body.
  Deadline deadline = noDeadline;
  // Added to the transport's response-header time-out for this request
  // only: a server that holds the answer on purpose (a held poll) may take
  // that much longer, while the request still shares the transport's pool.
  std::chrono::nanoseconds extraHeaderWait{0};
};

// A request for an absolute "http://" URL; an invalid method or URL is an
// error ("parse \"url\": ..." / "invalid method \"...\"").
base::Result<ClientRequest> makeRequest(std::string_view method, std::string_view url, RequestBody body = {});

struct Response {
  int status = 0;          // 200
  std::string statusText;  // "200 OK"
  Header header;
  int64_t contentLength = -1;  // -1 when unknown
  // The answer's body; reads ErrEOF at its end. Never null.
  std::unique_ptr<base::ReadCloser> body;
  // The request this answers (method and URL), for messages.
  std::string requestMethod;
  std::string requestUrl;
};

// Anything that can carry one exchange.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends `req` and returns the answer as soon as its header arrived.
  virtual base::Result<Response> roundTrip(ClientRequest& req) = 0;
  // Closes the connections that wait idle in a pool.
  virtual void closeIdleConnections() {}
};

// Opens a connection to host:port; a cancelled context ends the attempt.
using Dialer = std::function<base::Result<std::shared_ptr<Conn>>(const std::string& host, uint16_t port,
                                                                  const base::Context& ctx)>;

struct TransportOptions {
  // 0: no limit of our own.
  std::chrono::nanoseconds connectTimeout{std::chrono::seconds(30)};
  // The answer's header must arrive within this time after the request was
  // sent completely; 0: no limit.
  std::chrono::nanoseconds responseHeaderTimeout{0};
  // Idle connections kept per host:port.
  size_t maxIdlePerHost = 16;
  // Opens a connection; by default dialTCP with `connectTimeout`.
  Dialer dial;
  // Called for every connection opened, before its first use.
  std::function<void(const std::shared_ptr<Conn>&)> onConnect;
};

// The connection-pooling transport.
class Transport : public RoundTripper {
 public:
  static std::shared_ptr<Transport> make(TransportOptions options = {});
  explicit Transport(TransportOptions options);
  ~Transport() override;

  base::Result<Response> roundTrip(ClientRequest& req) override;
  void closeIdleConnections() override;
  // Number of idle pooled connections (for tests).
  size_t idleCount() const;

  // Why an exchange failed (internal; defined with the exchange's steps).
  struct Failure;

 private:
  base::Result<std::shared_ptr<Conn>> dial(ClientRequest& req);
  std::expected<Response, Failure> exchange(ClientRequest& req, std::shared_ptr<Conn> conn, const std::string& key);

  TransportOptions options_;
  std::shared_ptr<IdlePool> idle_;
};

// The outcome of Client::Do: an answer, an error, or (for a redirect) both.
// The answer can be reached only where there is one: without one,
// `response()`, `*` and `->` fault with "http: no response in the result".
class ClientResult {
 public:
  // No answer, for the reason `err`.
  static ClientResult failed(base::Error err);
  // An answer; `err` only for a redirect.
  static ClientResult answered(Response response, base::Error err = {});

  // True for an answer without error.
  explicit operator bool() const { return !err_; }
  bool hasResponse() const { return response_.has_value(); }
  const base::Error& err() const { return err_; }
  Response& response();
  Response& operator*() { return response(); }
  Response* operator->() { return &response(); }

 private:
  ClientResult() = default;
  std::optional<Response> response_;
  base::Error err_;
};

class Client {
 public:
  // `timeout` 0: no overall limit.
  explicit Client(std::shared_ptr<RoundTripper> transport, std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));

  ClientResult Do(ClientRequest req);
  ClientResult get(std::string_view url);
  // POST with the given body and Content-Type.
  ClientResult post(std::string_view url, std::string_view contentType, RequestBody body);

  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace fenwox::net
