// ServerAnswer: the ResponseWriter the server hands to a handler for one
// exchange, and what writes that answer to the connection.
//
// A small answer (up to 16 KiB) is held back so that it goes out with a
// Content-Length in one write; more, or a flush, sends the head and goes on
// in chunked transfer (HTTP/1.0: without framing, the close ends the body),
// unless the handler set a Content-Length itself, which is honoured and
// never exceeded. Without a Content-Type the first bytes pick one
// (detectContentType). The head and the body pieces are written together,
// and before the first byte the answers the connection deferred earlier go
// out (AnswerOrder), so that answers keep request order. A write that fails
// breaks the answer and cancels the request's context. `defer` hands the
// answer over as a DeferredReply, which holds a copy made to be sent whole.
// An answer made without a connection is held whole from the start (up to
// a limit of its own; an event loop writes its bytes, see event_answer.h).
//
// Owned by the connection's task for one exchange and used from it only (the
// handler runs there); the connection and the request body it refers to
// outlive it. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/answer_order.h"
#include "net/conn.h"
#include "net/handler.h"

namespace fenwox::net {

inline const base::Error ErrBodyNotAllowed =
    base::Error::sentinel("http: request method or response status code does not allow body");
inline const base::Error ErrContentLength = base::Error::sentinel("http: wrote more than the declared Content-Length");
inline const base::Error ErrAnswerAborted = base::Error::sentinel("http: answer aborted by the handler");
inline const base::Error ErrAnswerDeferred = base::Error::sentinel("http: the answer was handed over with defer");
inline const base::Error ErrDeferredTooLarge =
    base::Error::sentinel("http: a deferred answer is held whole, up to 16 KiB");

class ServerBody;

class ServerAnswer final : public ResponseWriter {
 public:
  // The answer to a request on `conn`, in line behind the answers of `order`;
  // `head`: to a HEAD request (no body goes out); `keepAlive`: the request
  // lets the connection carry another one.
  ServerAnswer(Conn& conn, std::shared_ptr<AnswerOrder> order, const base::Context& ctx, bool head, bool http10,
               bool keepAlive)
      : conn_(&conn), order_(std::move(order)), ctx_(ctx), head_(head), http10_(http10), closeAfter_(!keepAlive) {}
  // An answer held whole, up to `limit` bytes of body (a write beyond fails
  // with `tooLarge`), whose bytes `takeWhole` gives; `flush` does nothing.
  ServerAnswer(const base::Context& ctx, bool head, bool http10, bool keepAlive, size_t limit, base::Error tooLarge)
      : conn_(nullptr),
        ctx_(ctx),
        head_(head),
        http10_(http10),
        closeAfter_(!keepAlive),
        holdWhole_(true),
        flushHeld_(true),
        wholeLimit_(limit),
        tooLarge_(std::move(tooLarge)) {}

  Header& header() override { return header_; }
  void writeHeader(int status) override;
  bool headerWritten() const override { return status_ != 0; }
  void abort() override;
  std::shared_ptr<DeferredAnswer> defer() override;
  base::Result<void> write(std::span<const char> data) override;
  base::Result<void> flush() override;

  // The request's body, which must be read whole before the answer is deferred.
  void setBody(const ServerBody* body) { body_ = body; }
  // Handed over by `defer`, in place `ticket` of the connection's answers.
  bool deferred() const { return deferred_; }
  uint64_t ticket() const { return ticket_; }
  // Writes the answers deferred before this one (before an interim answer).
  base::Result<void> writeEarlier() const { return order_->flush(); }

  // Completes the answer after the handler returned.
  base::Result<void> finish();
  // The whole answer as it goes out, for a deferred one (held whole);
  // empty when it was given up.
  std::string takeWhole();
  // Makes this the held-back copy of a deferred answer.
  void holdWhole();

  // True once the answer was given up or a write of it failed.
  bool broken() const { return static_cast<bool>(broken_); }
  // True once the head went out or is about to.
  bool sent() const { return sent_; }
  bool closeAfter() const { return closeAfter_; }
  // Marks the connection to close after this answer; before the head is sent.
  void closeAfterAnswer() { closeAfter_ = true; }

 private:
  // Builds the status line and header; `final` when the handler has finished
  // without flushing, so the whole body is in `buf_`.
  void prepareHead(bool final, std::span<const char> more);
  // Sends the pending head, the buffered bytes and `data` in one write; in
  // chunked mode the bytes form one chunk, and `last` adds the final chunk.
  base::Result<void> writeOut(std::span<const char> data, bool last);

  Conn* conn_;  // null for an answer held whole from the start
  std::shared_ptr<AnswerOrder> order_;
  base::Context ctx_;
  bool head_;
  bool http10_;
  bool closeAfter_;
  Header header_;
  int status_ = 0;
  bool sent_ = false;
  bool headPending_ = false;
  bool chunked_ = false;
  bool declaredKnown_ = false;
  int64_t declared_ = -1;  // the Content-Length the handler set; -1: none (or not valid)
  uint64_t written_ = 0;
  std::string buf_;        // body bytes held back
  std::string head_text_;  // the head as it goes out, while pending
  base::Error broken_;
  const ServerBody* body_ = nullptr;
  bool deferred_ = false;   // handed over by defer
  uint64_t ticket_ = 0;     // its place among the connection's answers
  bool holdWhole_ = false;  // the deferred copy: nothing is written before it completes
  bool flushHeld_ = false;  // a flush of an answer held whole succeeds (and sends nothing)
  size_t wholeLimit_ = 16 * 1024;  // the body held whole at most
  base::Error tooLarge_ = ErrDeferredTooLarge;  // a write beyond wholeLimit_
};

}  // namespace fenwox::net
