/*
 * Hands out the request body piece by piece, first from bytes left in buf_ after the header, then
 * from the socket. A body of known length is counted down in sizedLeft_, while another one is
 * decoded by the parser into the caller's span. done_ and err_ carry the outcome from one read to
 * the next, and drain discards the rest through the same read.
 */
#include "net/server_body.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "net/server_answer.h"

namespace fenwox::net {

namespace http = boost::beast::http;
using base::Error;
using base::fail;
using base::Result;

ServerBody::ServerBody(ConnStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser,
                       const ServerAnswer& answer, bool expectContinue)
    : stream_(stream), buf_(buf), parser_(parser), answer_(answer), expectContinue_(expectContinue) {
  done_ = parser_.is_done();
  // A body of known length is read straight into the caller's buffer,
  // without the parser's extra copy; chunked bodies go through the parser.
  if (!done_ && !parser_.chunked() && parser_.content_length()) sizedLeft_ = *parser_.content_length();
}

Result<size_t> ServerBody::read(std::span<char> out) {
  if (err_) return fail(err_);
  if (done_) return fail(base::ErrEOF);
  if (out.empty()) return size_t{0};
  if (expectContinue_ && !continueSent_) {
    // Set before writing, so the interim answer is tried once at most; after the final head it
    // would land inside the answer.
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
    // This only says that the caller's span is full.
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers body.size to the room left: 4096 offered and 1000 left means 3096 bytes
    // read.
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
      // Bytes decoded before the error are delivered first; the next read reports err_.
      if (n > 0) return n;
      return fail(err_);
    }
    // With neither bytes nor an end, as after a bare chunk header, the loop reads on rather than
    // return 0.
    if (n > 0) return n;
    if (done_) return fail(base::ErrEOF);
  }
}

Result<size_t> ServerBody::readSized(std::span<char> out) {
  // With 10 bytes left and a span of 4096, this is 10, so bytes of a following request stay
  // unread.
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

// True only if the body ended without error within `limit`; the read that crosses it has already
// been consumed.
bool ServerBody::drain(size_t limit) {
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

}  // namespace fenwox::net
