// ServerBody: the body of a request the server received, read from the
// connection as the handler consumes it (never buffered whole).
//
// A body of known length is read straight into the caller's buffer; a
// chunked one goes through the request's parser. The first read answers
// "Expect: 100-continue" when the request asked for it and its answer has
// not begun, after the answers deferred before it. A body cut short reads
// ErrUnexpectedEOF, a malformed chunked one "http: invalid request body: ...";
// errors are sticky. After the handler the connection skips what is left
// with `drain`.
// It refers to the connection's stream, read-ahead buffer and the request's
// parser and answer, which outlive the exchange's use of it; used by the
// connection's task only (the handler's). Not thread-safe.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/stream.h"
#include "net/conn_stream.h"
#include "net/request_parser.h"

namespace fenwox::net {

class ServerAnswer;

class ServerBody final : public base::Reader {
 public:
  // The body of the request whose header `parser` read; `expectContinue`:
  // the client waits for "100 Continue" before it sends it.
  ServerBody(ConnStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser, const ServerAnswer& answer,
             bool expectContinue);

  base::Result<size_t> read(std::span<char> out) override;

  // True once the body was read to its end.
  bool done() const { return done_; }
  // True once a read failed.
  bool failed() const { return static_cast<bool>(err_); }
  // What is left of a body of declared length; nullopt for a chunked one.
  std::optional<uint64_t> leftToRead() const { return sizedLeft_; }
  // True once a read took care of "100 Continue": sent it, or found the
  // answer begun (the client then sends its body or closes).
  bool continueSent() const { return continueSent_; }

  // Reads and drops the rest of the body; false if it is longer than `limit` or broken.
  bool drain(size_t limit);

 private:
  base::Result<size_t> readSized(std::span<char> out);

  ConnStream& stream_;
  boost::beast::flat_buffer& buf_;
  RequestParser& parser_;
  const ServerAnswer& answer_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool done_ = false;
  std::optional<uint64_t> sizedLeft_;  // set for a body of known length
  base::Error err_;
};

}  // namespace fenwox::net
