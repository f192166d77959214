// The internal service: the node's HTTP face towards its own machine (the
// browser UI, local programs that buy work, local workers).
//
// `newInternalRouter` builds the fixed route table (see the .cpp for the
// table and each route's access rule); `InternalService` serves it on one
// listener without read or write time-outs, so a buy request may stay open as
// long as the buy takes, and refuses every request whose Host names a
// foreign DNS name (host_check.h). Once bound it shows its open connections
// (port "internal") and its store's usage in /metrics. `serveInternal` is the start-up entry: it
// listens on `intiface`:`intport` and posts the listener's end to the
// process's error queue on every way out, an exception included (at once
// when the port cannot be bound): the node never stays up without it.
//
// Thread-safety: the router and the environment are fixed before serving;
// every connection is served in a task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "client/cmd/fenwox-client/web/running_buys.h"
#include "client/cmd/fenwox-client/web/service_env.h"
#include "metrics/registry.h"
#include "net/router.h"
#include "net/server.h"

namespace fenwox::client::cmd::fenwox_client::web {

// The route table over `env`, which must outlive the router.
std::shared_ptr<net::Router> newInternalRouter(std::shared_ptr<const ServiceEnv> env);

// How long a stopping service waits for its buys' answers.
inline constexpr std::chrono::milliseconds kBuyAnswerGrace{2000};

class InternalService {
 public:
  explicit InternalService(std::shared_ptr<const ServiceEnv> env);
  ~InternalService();

  // Binds iface:port (port 0: a free one) and fixes the routes for that
  // address; call once, before serving.
  base::Result<void> listen(const std::string& iface, uint16_t port);
  uint16_t port() const { return server_.port(); }
  // Serves until the listener fails or `stop`.
  base::Result<void> serve() { return server_.serve(); }
  void start(std::function<void(base::Error)> onExit = {}) { server_.start(std::move(onExit)); }
  // Ends the running buys with ErrNodeStopping and gives their answers up
  // to kBuyAnswerGrace to go out, then stops the server. Any number of calls.
  void stop();

 private:
  std::shared_ptr<const ServiceEnv> env_;
  const std::shared_ptr<RunningBuys> buys_;
  net::Handler handler_;  // set by listen, before anything is served
  net::Server server_;
  // The store's and this server's gauges in /metrics; declared after the
  // server, so they leave before it.
  std::vector<metrics::Registration> gauges_;
};

// What the internal service posts when its server ends without an error
// (it never should: a listener only ends by failing).
inline const base::Error ErrInternalServiceEnded = base::Error::sentinel("Internal service ended");

// Runs `serve` and posts how it ended to `errors`: its error, or
// "Internal service failed: <what>" for an exception that escaped it, or
// ErrInternalServiceEnded. Never posts "no error".
void postServiceEnd(base::BoundedQueue<base::Error>& errors, const std::function<base::Result<void>()>& serve);

struct InternalServiceOptions {
  std::string iface = "127.0.0.1";  // -intiface
  int64_t port = 8081;              // -intport
  client::Identity identity;
  std::string resourceDir;
  std::string marketBaseURL;
  std::string trustedAccount;  // -trusted-account
};

// Runs the internal service until it fails and posts the failure to `errors`.
// Uses the process-wide UI templates (initTemplates).
void serveInternal(client::WorkerManager& workers, base::BoundedQueue<base::Error>& errors,
                   const InternalServiceOptions& options);

}  // namespace fenwox::client::cmd::fenwox_client::web
