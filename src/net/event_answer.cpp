/*
 * Collects a handler's answer, which leaves either through take or, after defer, through a
 * DeferredReply; from then on write and flush fail here.
 */
#include "net/event_answer.h"

namespace fenwox::net {

base::Result<void> EventAnswer::write(std::span<const char> data) {
  if (deferred_) return base::fail(ErrAnswerDeferred);
  return answer_.write(data);
}

base::Result<void> EventAnswer::flush() {
  if (deferred_) return base::fail(ErrAnswerDeferred);
  return answer_.flush();
}

std::shared_ptr<DeferredAnswer> EventAnswer::defer() {
  if (deferred_ || answer_.broken() || answer_.closeAfter()) return nullptr;
  // The reply copies answer_ with what was set so far, while deliver_ is moved out and cannot
  // serve a second reply.
  auto reply = std::make_shared<DeferredReply>(std::move(deliver_), client_, answer_);
  deferred_ = true;
  return reply;
}

std::pair<std::string, bool> EventAnswer::take() {
  std::string bytes = answer_.takeWhole();
  bool closeAfter = bytes.empty() || answer_.closeAfter();
  return {std::move(bytes), closeAfter};
}

}  // namespace fenwox::net
