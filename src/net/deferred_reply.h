// DeferredReply: the answer a handler handed over with ResponseWriter::defer.
//
// It holds a copy of the exchange's ServerAnswer, made to be held back whole
// (up to 16 KiB), and on `complete` gives its bytes to the connection's
// AnswerOrder in the place reserved for it, so that it goes out in request
// order without the completing task waiting on the client. Dropped without
// `complete`, it completes then, with 500 if nothing was set. It shares the
// AnswerOrder (and through it the connection) until it completes.
// Used by one task at a time, whichever the handler handed it to.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "net/answer_order.h"
#include "net/handler.h"
#include "net/server_answer.h"

namespace fenwox::net {

class DeferredReply final : public DeferredAnswer {
 public:
  // Takes over `from` (whose body was read whole) in place `ticket` of `order`.
  DeferredReply(std::shared_ptr<AnswerOrder> order, uint64_t ticket, const ServerAnswer& from);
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
  std::shared_ptr<AnswerOrder> order_;  // null once completed
  uint64_t ticket_;
  base::Context client_;  // the connection's AnswerOrder::clientContext
  ServerAnswer answer_;
  bool completed_ = false;
};

}  // namespace fenwox::net
