/*
 * Serves the external port from bind to failure and reports how it ended. serveExternal checks the
 * port, builds the service around the receive manager's handler, binds it and then stays in serve
 * until the server ends. Each early return and the normal end lead to the same single push on the
 * error queue.
 */
#include "client/cmd/fenwox-client/external_service.h"

#include <memory>

#include "client/engine/node_metrics.h"
#include "net/router.h"

namespace fenwox::client::cmd::fenwox_client {

namespace {

net::Handler externalRouter(client::receiveman::ReceiveManager& rm) {
  auto router = std::make_shared<net::Router>();
  router->handle("/", rm.handler());
  return net::Router::handler(router);
}

}  // namespace

net::ServerOptions externalServerOptions() {
  net::ServerOptions o;
  o.readTimeout = ExternalTimeout;
  o.writeTimeout = ExternalTimeout;
  return o;
}

ExternalService::ExternalService(client::receiveman::ReceiveManager& receiveManager)
    : server_(externalRouter(receiveManager), externalServerOptions()),
      connections_(client::watchConnections(server_, "external")) {}

base::Result<void> ExternalService::listenEverywhere(uint16_t port) {
  // Both address families where the host has IPv6, else IPv4 alone.
  if (server_.listen("::", port)) return base::ok();
  // Reached after any failure of the "::" bind, whose error is dropped; the caller sees this
  // second outcome alone.
  return server_.listen("", port);
}

void serveExternal(client::receiveman::ReceiveManager& receiveManager, base::BoundedQueue<base::Error>& errors,
                   int64_t port, const std::string& iface) {
  // Stopped only after the post: however the server ended, the process
  // learns of it first.
  std::unique_ptr<ExternalService> service;
  auto run = [&]() -> base::Result<void> {
    // The range check must come before the casts to uint16_t, which would wrap: 65536 would become
    // 0 and bind a free port.
    if (port < 0 || port > 65535) return base::fail(base::errorf("listen tcp: address :{}: invalid port", port));
    service = std::make_unique<ExternalService>(receiveManager);
    auto listened = iface.empty() ? service->listenEverywhere(static_cast<uint16_t>(port))
                                  : service->listen(iface, static_cast<uint16_t>(port));
    if (!listened) return listened;
    return service->serve();
  };
  auto r = run();
  (void)errors.push(r ? ErrExternalServiceEnded : r.error());
}

}  // namespace fenwox::client::cmd::fenwox_client
