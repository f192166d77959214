/*
 * Joins context elements into a path and puts a non-empty path in brackets before the message it
 * passes to the shared line writer.
 */
#include "base/logger.h"

namespace fenwox::base {

Logger Logger::Root() { return Logger(standardLineLogger()); }

Logger Logger::child(std::string element) const {
  // Avoids a leading slash: under an empty context, "A" stays "A".
  if (context_.empty()) return Logger(out_, std::move(element));
  return Logger(out_, context_ + "/" + element);
}

void Logger::emit(std::string_view message) const {
  if (context_.empty()) {
    out_->output(message);
    return;
  }
  std::string text;
  text.reserve(context_.size() + message.size() + 3);
  text.push_back('[');
  text.append(context_);
  text.append("] ");
  text.append(message);
  out_->output(text);
}

}  // namespace fenwox::base
