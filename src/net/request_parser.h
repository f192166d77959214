// Request parsing on the server side: a request's line and header fields
// read from the connection with Beast's parser, and turned into the Request
// a handler sees, or into the Refusal of a request the server does not
// serve.
//
// Malformed requests are refused with 400: a target or version that cannot
// be parsed, a second Host field, an HTTP/1.1 request without one, and any
// transfer coding but a lone "chunked"; a header over the limit, or any one
// field over 64 KiB, with 431; an expectation other than "100-continue" with
// 417. A client that went away or was too slow gets no answer at all.
// Stateless functions; the parser and buffer they use belong to the
// connection's task.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/conn.h"
#include "net/conn_stream.h"
#include "net/handler.h"

namespace fenwox::net {

// The header is parsed first; the body is read through it as it is consumed.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// What a request that never reaches the handler gets before the connection
// closes: an answer (status 0: none, the connection just closes).
struct Refusal {
  int status = 0;
  std::string_view text;
};

// The complete short answer of a refusal (status != 0), which says that the
// connection closes.
std::string refusalAnswer(const Refusal& refusal);

// Reads the request line and header fields (at most `headerLimit` bytes)
// into `parser`; bytes read ahead stay in `buf`. A refusal for what cannot
// be parsed (a silent close when the client went away or was too slow).
std::optional<Refusal> readRequestHead(ConnStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser,
                                       size_t headerLimit);

// The Request a handler sees (without body and context), or the refusal of
// a malformed target or version or of framing we do not accept.
std::expected<Request, Refusal> describeRequest(const RequestParser& parser, const Conn& conn);
// The same for a header parsed by any of Beast's request parsers (whatever
// its body): `chunked` and `length` as the parser found them, `remoteAddr`
// the peer's "ip:port".
std::expected<Request, Refusal> describeHead(const boost::beast::http::request_header<>& msg, bool chunked,
                                             boost::optional<std::uint64_t> length, const std::string& remoteAddr);

// Whether the client waits for "100 Continue"; any other expectation of an
// HTTP/1.1 request is refused with 417.
std::expected<bool, Refusal> expectsContinue(const Request& req, unsigned version);

}  // namespace fenwox::net
