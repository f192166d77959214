/*
 * Turns a text into an owned in-memory stream, and closes closable streams, ignoring errors.
 */
#include "net/request_body.h"

namespace fenwox::net {

RequestBody::RequestBody(std::string text)
    : RequestBody(std::make_shared<base::OwnedStringReader>(std::move(text))) {}

void RequestBody::close() const {
  if (closer_) (void)closer_->close();
}

}  // namespace fenwox::net
