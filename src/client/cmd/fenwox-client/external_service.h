// The external service: the HTTP server on the external port, the one part
// of the node that strangers reach. One route, "/" (everything), handled by
// the receive manager, which routes by endpoint key. Reading a whole request
// and writing a whole answer must each end within 15 minutes, and a request
// header within the server's header time-out, so a stalled peer is cut.
//
// `ExternalService` owns its server; `serveExternal` is the start-up entry:
// it listens on the port of the given interface (by default every
// interface) and posts how the listener
// ended to the process's error queue (at once when the port cannot be
// bound). The receive manager must outlive the service. Thread-safe as
// net::Server is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "client/receiveman/receive_manager.h"
#include "metrics/registry.h"
#include "net/server.h"

namespace fenwox::client::cmd::fenwox_client {

// The read and the write time-out of the external port.
inline constexpr std::chrono::seconds ExternalTimeout{900};

// What the external service posts when its server ends without an error
// (it never should: a listener only ends by failing).
inline const base::Error ErrExternalServiceEnded = base::Error::sentinel("External service ended");

// Shows its open connections in /metrics (port "external") while it lives.
class ExternalService {
 public:
  explicit ExternalService(client::receiveman::ReceiveManager& receiveManager);

  // Binds host:port ("" for every interface; port 0: a free one).
  base::Result<void> listen(const std::string& host, uint16_t port) { return server_.listen(host, port); }
  // Binds every interface at `port`: IPv6 and IPv4 where the host has
  // IPv6, IPv4 alone otherwise.
  base::Result<void> listenEverywhere(uint16_t port);
  uint16_t port() const { return server_.port(); }
  base::Result<void> serve() { return server_.serve(); }
  void start() { server_.start(); }
  void stop() { server_.stop(); }

 private:
  net::Server server_;
  metrics::Registration connections_;  // after the server: leaves before it
};

// The server options of the external port.
net::ServerOptions externalServerOptions();

// Serves the external port until it fails, then posts the failure. `iface`
// "" listens on every interface, else on that address alone (-extiface).
void serveExternal(client::receiveman::ReceiveManager& receiveManager, base::BoundedQueue<base::Error>& errors,
                   int64_t port, const std::string& iface = "");

}  // namespace fenwox::client::cmd::fenwox_client
