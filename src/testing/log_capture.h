// LogCapture: a line logger writing into an in-memory file, so that a test
// can read back what a base::Logger (or the process's LineLogger) wrote.
//
// Thread-safety: the logger it hands out may be used from any task (lines
// are appended, so concurrent lines never overwrite each other); reading the
// text back is for the test's own thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_logger.h"
#include "base/logger.h"

namespace fenwox::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The line logger writing into the capture, and a root logger over it.
  const std::shared_ptr<const base::LineLogger>& lineLogger() const { return lines_; }
  base::Logger logger() const { return base::Logger(lines_); }

  // Everything written so far, each line with its date and time.
  std::string text() const;
  // What was written since the last drain (or since the start).
  std::string drain();
  // Every line written so far, each without its date, time and line feed.
  std::vector<std::string> lines() const;
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }

 private:
  std::string readFrom(off_t offset) const;

  int fd_;
  std::shared_ptr<const base::LineLogger> lines_;
  off_t drained_ = 0;
};

}  // namespace fenwox::testing
