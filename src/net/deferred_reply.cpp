#include "net/deferred_reply.h"

#include <string>
#include <utility>

namespace fenwox::net {

DeferredReply::DeferredReply(std::shared_ptr<AnswerOrder> order, uint64_t ticket, const ServerAnswer& from)
    : client_(order->clientContext()), answer_(from) {
  deliver_ = [order = std::move(order), ticket](std::string bytes, bool closeAfter) {
    order->complete(ticket, std::move(bytes), closeAfter);
  };
  answer_.holdWhole();
}

DeferredReply::DeferredReply(Deliver deliver, base::Context client, const ServerAnswer& from)
    : deliver_(std::move(deliver)), client_(std::move(client)), answer_(from) {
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
  // Let go at once: the connection closes when its owner is done with it,
  // not when this goes.
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(bytes), closeAfter);
}

}  // namespace fenwox::net
