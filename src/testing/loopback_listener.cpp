/*
 * Binds a TCP socket with port 0, so that the kernel picks a free port, and reads that port back
 * for callers to connect to.
 */
#include "testing/loopback_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace fenwox::testing {

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // A constructor that throws gets no destructor call, so the descriptor is released here.
    close();
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() { close(); }

std::string LoopbackListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackListener::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, the destructor after an explicit close does not close a reused descriptor
  // number.
  fd_ = -1;
}

}  // namespace fenwox::testing
