// LineLogger: the timestamping line writer on standard error.
//
// Each line is "2006/01/02 15:04:05 " (local date and time), the text, and a
// line feed unless the text already ends with one, emitted with one write
// call so that concurrent lines never interleave within a line. Thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace fenwox::base {

class LineLogger {
 public:
  // Writes to the given file descriptor (standard error for the process).
  explicit LineLogger(int fd) : fd_(fd) {}
  void output(std::string_view text) const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The process's standard line logger (standard error, no context).
const std::shared_ptr<const LineLogger>& standardLineLogger();

// Writes one line through the standard line logger.
inline void logLine(std::string_view text) { standardLineLogger()->output(text); }
template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace fenwox::base
