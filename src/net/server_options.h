// ServerOptions: the time-outs and bounds of one Server, read by its accept
// loop and by each of its connections (see server.h for what they mean
// together). A plain value: copied into the Server at construction and only
// read afterwards, so any task may read the Server's copy.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/logger.h"

namespace fenwox::net {

struct ServerOptions {
  // Reading one whole request (header and body, and the wait for it on an
  // idle connection) must end within this time; 0: no limit.
  std::chrono::nanoseconds readTimeout{0};
  // Writing one whole answer must end within this time after its request's
  // header was read; 0: no limit.
  std::chrono::nanoseconds writeTimeout{0};
  // A request's header must be complete within this time from the start of
  // waiting for it (on a kept-alive connection, from its first byte); a
  // client that sends it slowly, or nothing, is cut. 0: no limit.
  std::chrono::nanoseconds headerTimeout{std::chrono::seconds(30)};
  // A kept-alive connection waits this long for its next request; 0: no limit.
  std::chrono::nanoseconds idleTimeout{std::chrono::minutes(2)};
  // Limit of the request line and header fields together.
  size_t maxHeaderBytes = 1 << 20;
  // Connections served at once (each costs a task); at the bound an idle or
  // header-reading one is cut for a new one, see server.h. 0: no limit.
  size_t maxConnections = 512;
  // Connections of one remote host that may be reading a request header at
  // once; beyond it the oldest of them is cut. Idle and busy connections do
  // not count, so a host with many honest clients is not limited by it.
  // 0: no limit.
  size_t maxHeaderPendingPerAddress = 64;
  // Where handler faults and connection errors are logged.
  base::Logger logger = base::Logger::Root();
};

}  // namespace fenwox::net
