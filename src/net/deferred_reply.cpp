#include "net/deferred_reply.h"

#include <string>
#include <utility>

namespace fenwox::net {

DeferredReply::DeferredReply(std::shared_ptr<AnswerOrder> order, uint64_t ticket, const ServerAnswer& from)
    : order_(std::move(order)), ticket_(ticket), client_(order_->clientContext()), answer_(from) {
  answer_.holdWhole();
}

DeferredReply::~DeferredReply() {
  if (completed_) return;
  if (!answer_.headerWritten()) answer_.writeHeader(500);  // dropped unanswered: never a success
  complete();
}

base::Result<void> DeferredReply::write(std::span<const char> data) {
  if (completed_) return base::fail(ErrAnswerDeferred);
  return answer_.write(data);
}

void DeferredReply::complete() {
  if (completed_) return;
  completed_ = true;
  std::string bytes = answer_.takeWhole();
  // Given up: nothing goes out and the connection ends after the answers before it.
  bool closeAfter = bytes.empty() || answer_.closeAfter();
  order_->complete(ticket_, std::move(bytes), closeAfter);
  order_.reset();  // the connection closes when its task ends, not when this goes
}

}  // namespace fenwox::net
