/*
 * Builds each log line whole in memory, then hands it to the file descriptor, with one shared
 * instance for standard error.
 */
#include "base/line_logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/time.h"

namespace fenwox::base {

void LineLogger::output(std::string_view text) const {
  std::string line = logTimestamp(std::chrono::system_clock::now());
  line.reserve(line.size() + text.size() + 2);
  line.push_back(' ');
  line.append(text);
  // Tests the assembled line, so an empty text, which leaves the blank last, also gets its line
  // feed.
  if (line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    // A short write leaves a tail that the next round sends.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const std::shared_ptr<const LineLogger>& standardLineLogger() {
  static const std::shared_ptr<const LineLogger> logger = std::make_shared<const LineLogger>(2);
  return logger;
}

}  // namespace fenwox::base
