// ClientBody: the body of an answer that a Transport received, read from the
// connection the exchange used; it owns what is left of that exchange.
//
// A body of known length is read straight into the caller's buffer; others
// go through the parser. Reading it to the end returns a sound connection to
// its pool (kept-alive, nothing left over, the request body sent completely);
// an error, a `close` before the end or the destruction cuts the connection
// instead, and with it a request body still being sent. An error of the
// request body's sending is the error of the read that notices it. Belongs
// to one task at a time, like the Response that holds it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/signal.h"
#include "base/stream.h"
#include "net/body_sender.h"
#include "net/conn.h"
#include "net/conn_stream.h"
#include "net/idle_pool.h"

namespace fenwox::net {

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// What a finished exchange hands on to the answer's body.
struct ExchangeRemains {
  std::weak_ptr<IdlePool> pool;
  std::string key;  // the pool's key ("host:port")
  std::shared_ptr<Conn> conn;
  std::unique_ptr<boost::beast::flat_buffer> buf;  // bytes read past the header
  std::unique_ptr<ResponseParser> parser;          // header parsed
  std::unique_ptr<BodySender> sender;              // null: no body streamed
  base::StopHook cancelHook;                       // cuts conn when the request is cancelled
  base::Context ctx;                               // the request's context
};

class ClientBody final : public base::ReadCloser {
 public:
  explicit ClientBody(ExchangeRemains x);
  ~ClientBody() override { (void)close(); }

  base::Result<size_t> read(std::span<char> out) override;
  base::Result<void> close() override;

 private:
  base::Result<size_t> readParsed(std::span<char> out);
  base::Result<size_t> readSized(std::span<char> out);
  // The error of a read that failed with `ec`, from the best source.
  base::Error mapError(const boost::system::error_code& ec);
  // The body has been read completely: reuse the connection if sound.
  void finishExchange();
  // Cuts the connection and whatever still uses it.
  void abortExchange();

  ExchangeRemains x_;
  ConnStream stream_;
  std::optional<uint64_t> sizedLeft_;
  bool eof_ = false;
  bool closed_ = false;
  base::Error err_;
};

}  // namespace fenwox::net
