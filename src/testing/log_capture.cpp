/*
 * Log lines go through a file descriptor into anonymous memory, and are read back from there by
 * offset. Reading in full starts at zero each time, while draining remembers where it stopped;
 * neither removes anything from the file.
 */
#include "testing/log_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace fenwox::testing {

LogCapture::LogCapture() : fd_(::memfd_create("test-log", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  // Appending keeps lines written by concurrent tasks from overwriting each other.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_APPEND);
  lines_ = std::make_shared<const base::LineLogger>(fd_);
}

LogCapture::~LogCapture() { ::close(fd_); }

// pread takes its own offset and leaves the descriptor's position alone, so reading does not
// disturb the logger.
std::string LogCapture::readFrom(off_t offset) const {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

std::string LogCapture::text() const { return readFrom(0); }

std::string LogCapture::drain() {
  std::string out = readFrom(drained_);
  // Advancing by what was actually read leaves lines that arrive later for the next drain.
  drained_ += static_cast<off_t>(out.size());
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::string all = text();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    // A last line without a line feed runs to the end of the text.
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    // "2006/01/02 15:04:05 " precedes each line.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return out;
}

}  // namespace fenwox::testing
