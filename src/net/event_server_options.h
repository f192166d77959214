// EventServerOptions: the bounds of one EventServer (event_server.h). The
// time-outs, header limit, per-address bound and logger mean what they mean
// for a Server (server_options.h), with the differences said there; the
// rest is what an event loop needs. A plain value, copied into the server
// at construction and only read afterwards.
#pragma once

#include <cstddef>

#include "net/server_options.h"

namespace fenwox::net {

struct EventServerOptions : ServerOptions {
  EventServerOptions() { maxConnections = 1'000'000; }  // in effect: the descriptor limit
  explicit EventServerOptions(const ServerOptions& o) : ServerOptions(o) {}

  // A request body is read whole before the handler runs; a longer one is
  // refused with 413.
  size_t maxBodyBytes = 1 << 20;
  // An answer is held whole and written when its handler returns; a write
  // beyond this fails.
  size_t maxAnswerBytes = 1 << 20;
  // Threads that run the event loop (socket reads and writes, time-outs).
  // Two: each request is handed to a handler thread and back, and those
  // wake-ups, not the parsing, bound what one loop thread serves.
  size_t loopThreads = 2;
  // Threads that run handlers; a request waits for a free one.
  size_t handlerThreads = 16;
};

}  // namespace fenwox::net
