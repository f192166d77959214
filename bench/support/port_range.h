// PortRange: hands out listening ports for the many processes of a
// benchmark from a fixed range, each one checked free on 127.0.0.1 (bound
// and released) when it is handed out, none twice. A range below the
// kernel's ephemeral ports (32768–60999 here) keeps the ports clear of the
// source ports of the benchmark's own connections; a port another program
// takes between the check and its listener costs the caller a retry with
// the next port. Thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace fenwox::bench {

class PortRange {
 public:
  // Ports first..last, both included.
  PortRange(uint16_t first, uint16_t last) : next_(first), last_(last) {
    if (first == 0 || first > last) throw std::invalid_argument("empty port range");
  }

  // "FIRST-LAST"; throws std::invalid_argument when malformed.
  static PortRange parse(const std::string& text) {
    auto dash = text.find('-');
    if (dash == std::string::npos) throw std::invalid_argument("want FIRST-LAST: " + text);
    unsigned long first = std::stoul(text.substr(0, dash)), last = std::stoul(text.substr(dash + 1));
    if (last > 65535) throw std::invalid_argument("port above 65535: " + text);
    return PortRange(static_cast<uint16_t>(first), static_cast<uint16_t>(last));
  }

  // The next free port of the range; throws std::runtime_error once the
  // range is used up.
  uint16_t take() {
    std::lock_guard lock(mutex_);
    while (next_ != 0 && next_ <= last_) {
      uint16_t port = next_;
      next_ = port == 65535 ? 0 : port + 1;
      if (isFree(port)) return port;
    }
    throw std::runtime_error("no free port left in the range");
  }

  // Whether 127.0.0.1:`port` can be bound now.
  static bool isFree(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
  }

 private:
  std::mutex mutex_;
  uint16_t next_;  // guarded by mutex_: the next port to check (0 past 65535)
  const uint16_t last_;
};

}  // namespace fenwox::bench
