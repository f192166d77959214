// LoopbackListener: a listening TCP socket on a free port of 127.0.0.1 that
// nobody serves unless the test does (the kernel completes connections into
// its backlog): for peers that never answer, full backlogs, and hand-written
// servers. The socket is closed on destruction; `shutdown` wakes a task
// blocked in accept. Not thread-safe, except `shutdown`.
#pragma once

#include <cstdint>
#include <string>

namespace fenwox::testing {

class LoopbackListener {
 public:
  // Listens with a backlog of `backlog` (0: the kernel's smallest).
  explicit LoopbackListener(int backlog = 64);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // Ends the listening (a blocked accept returns an error); the socket stays open until destruction.
  void shutdown();
  // Closes the socket now (later connections are refused); idempotent.
  void close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace fenwox::testing
