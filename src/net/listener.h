// Listening sockets of the HTTP servers: binding host:port and the URL
// address of what was bound. Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fenwox::net {

// A bound, listening socket.
struct Listener {
  int fd = -1;        // owned by the caller
  uint16_t port = 0;  // the bound port (a free one for port 0)
  std::string host;   // the host as given, IPv6 in brackets ("0.0.0.0" for "")
};

// Binds and listens on host:port ("" or "0.0.0.0": every IPv4 interface;
// port 0: a free port), with a backlog of `backlog`. The errors read as
// "listen tcp HOST:PORT: bind: address already in use".
base::Result<Listener> listenTCP(std::string_view host, uint16_t port, int backlog);

// "host:port" of a listener, with the wildcard hosts as their loopback
// address, for building URLs ("127.0.0.1:4711").
std::string listenerAddress(const std::string& host, uint16_t port);

}  // namespace fenwox::net
