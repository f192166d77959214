/*
 * Turns a handler's writes into the bytes of one HTTP answer. Body bytes gather in buf_ until a
 * write no longer fits, a flush comes or the handler is done; prepareHead then settles the framing
 * from what is known at that moment, and writeOut sends head, buffer and new data together. finish
 * ends an answer sent on a connection, while takeWhole returns the bytes as a string. Once broken_
 * is set, write, flush and finish return that error.
 */
#include "net/server_answer.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "base/fault.h"
#include "net/deferred_reply.h"
#include "net/http_date.h"
#include "net/reply.h"
#include "net/server_body.h"
#include "net/sniff.h"

namespace fenwox::net {

using base::fail;
using base::Result;

namespace {

// Answers up to this size are held back so that they go out with a
// Content-Length in one write; so are small pieces of a streamed answer.
constexpr size_t answerBufferLimit = 16 * 1024;

// Such an answer ends at the blank line after its header, so a client would take body bytes for
// the start of the next answer.
bool bodyAllowedForStatus(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Header values never carry line breaks into the answer.
void appendSanitized(std::string& out, std::string_view v) {
  // "a\r\nX: b" goes out as "a", two spaces, "X: b": still one field.
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The whole text must be a number: "", "12a", " 12", "-1" and a value beyond int64_t all give
// nullopt.
std::optional<int64_t> parseLength(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

// The first status stays; a later call is ignored before its code is even checked.
void ServerAnswer::writeHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) base::fault("invalid WriteHeader code {}", status);
  status_ = status;
}

void ServerAnswer::abort() {
  if (status_ == 0) status_ = 500;  // headerWritten: the answer cannot begin again
  if (!broken_) broken_ = ErrAnswerAborted;
  closeAfter_ = true;
}

std::shared_ptr<DeferredAnswer> ServerAnswer::defer() {
  if (broken_ || sent_ || deferred_ || closeAfter_ || body_ == nullptr || !body_->done()) return nullptr;
  ticket_ = order_->reserve();
  auto reply = std::make_shared<DeferredReply>(order_, ticket_, *this);
  // Set only after the copy is made, so that the copy itself still accepts writes and keeps the
  // bytes buffered so far.
  deferred_ = true;
  buf_.clear();
  return reply;
}

Result<void> ServerAnswer::write(std::span<const char> data) {
  if (broken_) return fail(broken_);
  if (deferred_) return fail(ErrAnswerDeferred);
  if (holdWhole_ && buf_.size() + data.size() > wholeLimit_) return fail(tooLarge_);
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) return fail(ErrBodyNotAllowed);
  if (!declaredKnown_) {
    declaredKnown_ = true;
    if (header_.has("Content-Length")) declared_ = parseLength(header_.get("Content-Length")).value_or(-1);
  }
  // With 10 declared and 8 written, a write of 3 fails whole: none of it is counted or sent.
  if (declared_ >= 0 && written_ + data.size() > static_cast<uint64_t>(declared_)) return fail(ErrContentLength);
  written_ += data.size();
  // For HEAD the bytes are counted but dropped, so the head can still state the length.
  if (head_ || data.empty()) return base::ok();
  // 16000 bytes held plus 384 new ones just fit; one more and both go out together, the new ones
  // without a copy into buf_.
  if (holdWhole_ || buf_.size() + data.size() <= answerBufferLimit) {
    buf_.append(data.data(), data.size());
    return base::ok();
  }
  if (!sent_) prepareHead(false, data);
  return writeOut(data, false);
}

Result<void> ServerAnswer::flush() {
  if (broken_) return fail(broken_);
  if (deferred_) return fail(ErrAnswerDeferred);
  if (holdWhole_ && !flushHeld_) return fail(tooLarge_);
  if (status_ == 0) writeHeader(200);
  if (holdWhole_) return base::ok();  // the whole answer goes out when it is complete
  if (!sent_) prepareHead(false, {});
  return writeOut({}, false);
}

Result<void> ServerAnswer::finish() {
  if (broken_) return fail(broken_);
  if (status_ == 0) writeHeader(200);
  if (!sent_) {
    prepareHead(true, {});
    return writeOut({}, false);
  }
  // The head has already promised more bytes than were written, so only closing tells the client
  // that no more will come.
  if (declared_ >= 0 && written_ < static_cast<uint64_t>(declared_)) closeAfter_ = true;
  return writeOut({}, chunked_);
}

std::string ServerAnswer::takeWhole() {
  if (broken_) return {};
  if (status_ == 0) writeHeader(200);
  prepareHead(true, {});
  headPending_ = false;
  std::string out = std::move(head_text_);
  out += buf_;
  buf_.clear();
  return out;
}

// Without body_, defer returns null on this copy, so an answer cannot be deferred twice.
void ServerAnswer::holdWhole() {
  holdWhole_ = true;
  flushHeld_ = false;
  wholeLimit_ = answerBufferLimit;
  tooLarge_ = ErrDeferredTooLarge;
  body_ = nullptr;
  order_.reset();  // it is sent through its DeferredReply
}

// `more` holds bytes already counted in written_ but not in buf_; here they only serve to detect
// the content type. Whatever sets closeAfter_ in this method must come before the Connection field
// is set.
void ServerAnswer::prepareHead(bool final, std::span<const char> more) {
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
      // A short buffer is topped up from `more` to at most sniffLen bytes; `joined` lives outside
      // this block because `sample` points into it.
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
      // A HEAD answer with nothing written gets no length, since 0 might be untrue of the matching
      // GET.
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

Result<void> ServerAnswer::writeOut(std::span<const char> data, bool last) {
  // Needed only before the head: later pieces continue an answer already begun, and no other
  // answer may come in between.
  if (headPending_) {
    if (auto r = order_->flush(); !r) {
      broken_ = r.error();
      ctx_.cancel(base::wrap("writing an earlier answer failed: {}", r.error()));
      return fail(broken_);
    }
  }
  // Six is the most one call can fill: head, chunk size, buffer, data, line end and last chunk.
  iovec iov[6];
  int n = 0;
  if (headPending_) iov[n++] = {head_text_.data(), head_text_.size()};
  size_t payload = buf_.size() + data.size();
  char chunkHead[24];
  // 300 bytes of buffer and data together become one chunk headed "12c". An empty payload gets no
  // chunk, because a chunk of size 0 would end the body.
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
  auto r = conn_->writeAll(std::span<const iovec>(iov, n));
  // The iovecs point into head_text_ and buf_, so both must stay untouched until writeAll has
  // returned.
  headPending_ = false;
  buf_.clear();
  if (!r) {
    broken_ = r.error();
    ctx_.cancel(base::wrap("writing the answer failed: {}", r.error()));
    return fail(broken_);
  }
  return base::ok();
}

}  // namespace fenwox::net
