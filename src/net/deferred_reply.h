// DeferredReply: the answer a handler handed over with ResponseWriter::defer.
//
// It holds a copy of the exchange's ServerAnswer, made to be held back whole
// (up to 16 KiB), and on `complete` hands its bytes on: on the threaded
// server to the connection's AnswerOrder in the place reserved for it, on the
// event server to the connection's loop, so that it goes out in request
// order without the completing task waiting on the client. Dropped without
// `complete`, it completes then, with 500 if nothing was set. It keeps what
// it hands on to (the AnswerOrder, and through it the connection) until it
// completes.
// Used by one task at a time, whichever the handler handed it to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <span>

#include "base/error.h"
#include "net/answer_order.h"
#include "net/handler.h"
#include "net/server_answer.h"

namespace fenwox::net {

class DeferredReply final : public DeferredAnswer {
 public:
  // Takes the whole answer's bytes (empty when it was given up) and whether
  // the connection ends after it; called once, from the completing task.
  using Deliver = std::function<void(std::string bytes, bool closeAfter)>;

  // Takes over `from` (whose body was read whole) in place `ticket` of `order`.
  DeferredReply(std::shared_ptr<AnswerOrder> order, uint64_t ticket, const ServerAnswer& from);
  // Takes over `from`, to be handed to `deliver`; `client` is the context
  // that ends when the answer can no longer reach its client.
  DeferredReply(Deliver deliver, base::Context client, const ServerAnswer& from);
  ~DeferredReply() override;

  Header& header() override { return answer_.header(); }
  void writeHeader(int status) override { answer_.writeHeader(status); }
  bool headerWritten() const override { return answer_.headerWritten(); }
  void abort() override { answer_.abort(); }
  base::Result<void> write(std::span<const char> data) override;
  base::Result<void> flush() override { return answer_.flush(); }
  void complete() override;
  base::Context context() const override { return client_; }

 private:
  Deliver deliver_;  // empty once completed
  base::Context client_;  // the connection's AnswerOrder::clientContext, or the event connection's
  ServerAnswer answer_;
  bool completed_ = false;
};

}  // namespace fenwox::net
