// EventAnswer: the ResponseWriter an EventServer hands to a handler.
//
// The answer is held whole (up to the server's maxAnswerBytes; a write
// beyond fails with ErrAnswerTooLarge) and framed like any answer of the
// threaded server (ServerAnswer: a Content-Length, a sniffed Content-Type,
// "Connection: close" when the connection ends after it); when the handler
// returns, `take` gives its bytes to the connection's loop, which writes
// them. `flush` sends nothing early: the whole answer goes out once the
// handler returns. `defer` hands the answer over as a DeferredReply (held
// whole up to 16 KiB), whose bytes go to the loop through `deliver` when it
// completes; it is refused once the answer was given up, or when the
// connection closes after this answer.
// Used by the handler's thread only. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "net/deferred_reply.h"
#include "net/handler.h"
#include "net/server_answer.h"

namespace fenwox::net {

inline const base::Error ErrAnswerTooLarge =
    base::Error::sentinel("http: an answer is held whole, up to the server's answer limit");

class EventAnswer final : public ResponseWriter {
 public:
  // The answer to a request with context `ctx`; `head`, `http10` and
  // `keepAlive` as for a ServerAnswer. `client` ends when the answer can no
  // longer reach its client (the deferred answer's context).
  EventAnswer(const base::Context& ctx, bool head, bool http10, bool keepAlive, size_t limit,
              DeferredReply::Deliver deliver, base::Context client)
      : answer_(ctx, head, http10, keepAlive, limit, ErrAnswerTooLarge),
        deliver_(std::move(deliver)),
        client_(std::move(client)) {}

  Header& header() override { return answer_.header(); }
  void writeHeader(int status) override { answer_.writeHeader(status); }
  bool headerWritten() const override { return answer_.headerWritten(); }
  void abort() override { answer_.abort(); }
  base::Result<void> write(std::span<const char> data) override;
  base::Result<void> flush() override;
  std::shared_ptr<DeferredAnswer> defer() override;

  // True once handed over by `defer`.
  bool deferred() const { return deferred_; }
  // After the handler returned without deferring: the answer's bytes (empty
  // when it was given up) and whether the connection ends after it.
  std::pair<std::string, bool> take();

 private:
  ServerAnswer answer_;
  DeferredReply::Deliver deliver_;  // moved into the deferred answer
  base::Context client_;
  bool deferred_ = false;
};

}  // namespace fenwox::net
