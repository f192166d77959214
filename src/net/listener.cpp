/*
 * Turns a host and port into a listening socket, and a bound host and port into text for a URL.
 * listenTCP resolves the address, then opens, binds and listens in turn; a failing step returns an
 * error and leaves no socket open. On success the descriptor passes to the caller inside the
 * Listener.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/scope_guard.h"

namespace fenwox::net {

using base::fail;

base::Result<Listener> listenTCP(std::string_view host, uint16_t port, int backlog) {
  std::string h(host.empty() ? "0.0.0.0" : host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string portText = std::to_string(port);
  std::string shown = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  if (int rc = ::getaddrinfo(h.c_str(), portText.c_str(), &hints, &list); rc != 0)
    return fail(base::errorf("listen tcp {}:{}: lookup {}: {}", shown, port, h, gai_strerror(rc)));
  base::ScopeGuard freeList([&] { freeaddrinfo(list); });
  int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::errnoError(errno));
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, list->ai_addr, list->ai_addrlen) < 0 || ::listen(fd, backlog) < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return fail(base::errorf("listen tcp {}:{}: bind: {}", shown, port, text));
  }
  // With port 0 the kernel picks the port, so the real one is read back from the socket.
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Listener l;
  l.fd = fd;
  l.port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  l.host = shown;
  return l;
}

std::string listenerAddress(const std::string& host, uint16_t port) {
  // The IPv6 wildcard is matched in the bracketed form that listenTCP stores: "[::]" with port 80
  // gives "[::1]:80".
  std::string h = host == "0.0.0.0" ? "127.0.0.1" : host == "[::]" ? "[::1]" : host;
  return fmt::format("{}:{}", h, port);
}

}  // namespace fenwox::net
