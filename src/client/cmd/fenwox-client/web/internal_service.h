// The internal service: the node's HTTP face towards its own machine (the
// browser UI, local programs that buy work, local workers).
//
// `newInternalRouter` builds the fixed route table (see the .cpp for the
// table and each route's access rule); `InternalService` serves it on one
// listener without read or write time-outs, so a buy request may stay open as
// long as the buy takes. `serveInternal` is the start-up entry: it listens on
// `intiface`:`intport` and posts the listener's failure to the process's
// error queue (at once when the port cannot be bound).
//
// Thread-safety: the router and the environment are fixed before serving;
// every connection is served in a task of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "client/cmd/fenwox-client/web/service_env.h"
#include "net/router.h"
#include "net/server.h"

namespace fenwox::client::cmd::fenwox_client::web {

// The route table over `env`, which must outlive the router.
std::shared_ptr<net::Router> newInternalRouter(std::shared_ptr<const ServiceEnv> env);

class InternalService {
 public:
  explicit InternalService(std::shared_ptr<const ServiceEnv> env);
  ~InternalService();

  // Binds iface:port (port 0: a free one).
  base::Result<void> listen(const std::string& iface, uint16_t port);
  uint16_t port() const { return server_.port(); }
  // Serves until the listener fails or `stop`.
  base::Result<void> serve() { return server_.serve(); }
  void start(std::function<void(base::Error)> onExit = {}) { server_.start(std::move(onExit)); }
  void stop() { server_.stop(); }

 private:
  std::shared_ptr<const ServiceEnv> env_;
  net::Server server_;
};

struct InternalServiceOptions {
  std::string iface = "127.0.0.1";  // -intiface
  int64_t port = 8081;              // -intport
  client::Identity identity;
  std::string resourceDir;
  std::string marketBaseURL;
};

// Runs the internal service until it fails and posts the failure to `errors`.
// Uses the process-wide UI templates (initTemplates).
void serveInternal(client::WorkerManager& workers, base::BoundedQueue<base::Error>& errors,
                   const InternalServiceOptions& options);

}  // namespace fenwox::client::cmd::fenwox_client::web
