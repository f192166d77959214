// ConnStream: a Conn seen as a Boost.Beast synchronous stream, so that
// Beast's HTTP parsers can read from it. The Conn's own error of the last
// failed operation is kept in `lastError` (Beast only sees an error code).
// Used by one task at a time, like the Conn side it reads or writes.
//
// `readHeader` and `readSome` are Beast's reads through a ConnStream that
// never throw for what the peer sent: Beast's field container holds a field
// name or value of at most 64 KiB and throws std::length_error beyond (in a
// header or a trailer, well below any header limit); that is reported as
// error::header_limit, like any other oversized header. The parser is not
// used again after such an error.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

#include <stdexcept>

#include "base/error.h"
#include "net/conn.h"

namespace fenwox::net {

class ConnStream {
 public:
  explicit ConnStream(Conn& c) : conn_(c) {}

  template <typename MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.readSome(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (n) return *n;
      lastError = n.error();
      ec = n.error().is(base::ErrEOF) ? boost::system::error_code(boost::asio::error::eof)
                                      : boost::system::error_code(boost::asio::error::connection_aborted);
      return 0;
    }
    return 0;
  }

  template <typename MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  Conn& conn() { return conn_; }
  base::Error lastError;

 private:
  Conn& conn_;
};

template <typename Buffer, typename Parser>
void readHeader(ConnStream& stream, Buffer& buf, Parser& parser, boost::system::error_code& ec) {
  try {
    boost::beast::http::read_header(stream, buf, parser, ec);
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::header_limit;
  }
}

template <typename Buffer, typename Parser>
void readSome(ConnStream& stream, Buffer& buf, Parser& parser, boost::system::error_code& ec) {
  try {
    boost::beast::http::read_some(stream, buf, parser, ec);
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::header_limit;
  }
}

}  // namespace fenwox::net
