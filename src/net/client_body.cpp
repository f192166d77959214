/*
 * Delivers a response body in one of two ways, picked in the constructor: a body of known length
 * is taken from the connection by count, and the rest is decoded by the Beast parser. Both ways
 * meet in finishExchange at the body's end and in abortExchange on an error, and either one leaves
 * x_.conn null. From then on read answers from closed_, err_ and eof_ alone, in that order, so
 * repeated calls give the same outcome.
 */
#include "net/client_body.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace fenwox::net {

namespace http = boost::beast::http;
using base::Error;
using base::fail;
using base::Result;

ClientBody::ClientBody(ExchangeRemains x) : x_(std::move(x)), stream_(*x_.conn) {
  if (x_.parser->is_done()) {
    finishExchange();
  } else if (!x_.parser->chunked() && x_.parser->content_length()) {
    // Read straight into the caller's buffer, without the parser's copy.
    sizedLeft_ = *x_.parser->content_length();
  } else {
    // Beast reads as much as the buffer's free capacity: room for large reads.
    x_.buf->reserve(128 * 1024);
  }
}

Result<size_t> ClientBody::read(std::span<char> out) {
  if (closed_) return fail(Error::make("http: read on closed response body"));
  if (err_) return fail(err_);
  if (!x_.conn && eof_) return fail(base::ErrEOF);
  if (out.empty()) return size_t{0};
  if (sizedLeft_) return readSized(out);
  return readParsed(out);
}

Result<size_t> ClientBody::readParsed(std::span<char> out) {
  for (;;) {
    auto& body = x_.parser->get().body();
    body.data = out.data();
    body.size = out.size();
    stream_.lastError = Error();
    boost::system::error_code ec;
    readSome(stream_, *x_.buf, *x_.parser, ec);
    // need_buffer says that the caller's span is full, which is a normal end of one step. Beast
    // lowers body.size as it writes: with 100 offered and 30 left, n is 70.
    if (ec == http::error::need_buffer) ec = {};
    size_t n = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      err_ = mapError(ec);
      abortExchange();
      // Bytes decoded before the error go out first; the error waits in err_ for the next read.
      if (n > 0) return n;
      return fail(err_);
    }
    if (x_.parser->is_done()) finishExchange();
    // A step may consume nothing but chunk framing. With n at 0 and the body unfinished the loop
    // goes on instead of returning an empty read.
    if (n > 0) return n;
    if (eof_) return fail(base::ErrEOF);
  }
}

Result<size_t> ClientBody::readSized(std::span<char> out) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), *sizedLeft_));
  size_t n;
  if (x_.buf->size() > 0) {  // bytes that arrived together with the header
    n = std::min(want, x_.buf->size());
    std::memcpy(out.data(), x_.buf->data().data(), n);
    x_.buf->consume(n);
  } else {
    auto r = x_.conn->readSome(out.first(want));
    if (!r) {
      stream_.lastError = r.error();
      err_ = mapError(boost::asio::error::connection_aborted);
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

Result<void> ClientBody::close() {
  if (closed_) return base::ok();
  closed_ = true;
  if (x_.conn) abortExchange();
  return base::ok();
}

Error ClientBody::mapError(const boost::system::error_code& ec) {
  // Cancellation comes first because it cuts the connection, and the read error that follows would
  // hide the cause.
  if (x_.ctx.cancelled()) return x_.ctx.err();
  if (x_.sender) {
    if (auto e = x_.sender->failure()) return e;
  }
  if (stream_.lastError) {
    if (stream_.lastError.is(base::ErrEOF)) return base::ErrUnexpectedEOF;
    return stream_.lastError;
  }
  if (ec == http::error::partial_message) return base::ErrUnexpectedEOF;
  return base::errorf("http: invalid response body: {}", ec.message());
}

void ClientBody::finishExchange() {
  eof_ = true;
  bool reusable = x_.parser->keep_alive() && !x_.conn->aborted() && x_.buf->size() == 0;
  // A body still being sent after a complete answer is cut off.
  if (x_.sender && !x_.sender->succeeded()) reusable = false;
  if (!reusable) {
    abortExchange();
    return;
  }
  if (x_.sender) {
    x_.sender->join();  // done: returns at once
    x_.sender.reset();
  }
  // The hook must go before the connection is pooled, or a late cancel of this request would cut a
  // connection that another request is using.
  x_.cancelHook.reset();
  auto pool = x_.pool.lock();
  auto conn = std::move(x_.conn);
  if (pool) {
    pool->put(x_.key, std::move(conn));
  } else {
    (void)conn->abort();
  }
}

void ClientBody::abortExchange() {
  if (!x_.conn) return;
  (void)x_.conn->abort();
  x_.sender.reset();  // stops the sender: closes a body it still reads, joins
  x_.cancelHook.reset();
  x_.conn.reset();
}

}  // namespace fenwox::net
