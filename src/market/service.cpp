/*
 * Binds the route handlers to one shared RouteEnv, counts their answers, and runs them on an event
 * server beside a task that sweeps the market. Store changes take another path, through the
 * listener to the held polls. Shutdown ends the sweep first, then the polls, then the server.
 */
#include "market/service.h"

#include <memory>

#include "market/request_counter.h"
#include "market/routes.h"
#include "metrics/process_metrics.h"
#include "net/router.h"

namespace fenwox::market {

namespace {

using EnvHandler = void (*)(const RouteEnv&, net::ResponseWriter&, net::Request&);

// The closure shares ownership of the environment, which lives as long as the last handler using
// it.
net::Handler withEnv(const std::shared_ptr<const RouteEnv>& env, EnvHandler h) {
  return [env, h](net::ResponseWriter& w, net::Request& r) { h(*env, w, r); };
}

}  // namespace

net::EventServerOptions MarketServerOptions(base::Logger logger) {
  net::EventServerOptions o;
  o.headerTimeout = std::chrono::seconds(10);
  o.readTimeout = std::chrono::seconds(30);
  o.writeTimeout = std::chrono::seconds(30);
  o.maxHeaderBytes = 64 * 1024;
  // Read whole before a route sees it: room for the forms the routes refuse
  // themselves (beyond maxFormBytes, with their own reason), no more.
  o.maxBodyBytes = 256 * 1024;
  o.logger = std::move(logger);
  return o;
}

MarketService::MarketService(Market& market, ServiceOptions options)
    : market_(market),
      options_(std::move(options)),
      polls_(std::make_shared<HeldPolls>(market.store(), market.metrics(),
                                         HeldPolls::Options{options_.maxHeldPolls, options_.logger})),
      process_(metrics::watchProcess(market.metrics().registry())) {
  // lock() keeps the HeldPolls alive for the length of the call, even if the service is destroyed
  // meanwhile.
  market_.store().setChangeListener([polls = std::weak_ptr<HeldPolls>(polls_)](MarketStore::EntityKind kind,
                                                                                const std::string& id) {
    if (auto p = polls.lock()) p->changed(kind, id);
  });
}

MarketService::~MarketService() { stop(); }

// The route table: every path of the service names its handler (routes.h).
net::Handler MarketService::handler() {
  // Holds plain pointers to the market and the polls, so the returned handler must not be called
  // once the service is gone.
  auto env = std::make_shared<const RouteEnv>(
      RouteEnv{&market_, options_.maxFormBytes, options_.motd, options_.logger, polls_.get(), options_.maxWait});
  auto router = std::make_shared<net::Router>();
  metrics::Registry& registry = market_.metrics().registry();
  // The pattern is also the metric's label: /bid/a and /bid/b both count under "/bid/", so ids add
  // no series.
  auto route = [&](std::string pattern, net::Handler h) {
    router->handle(pattern, countRequests(registry, pattern, std::move(h)));
  };
  route("/", withEnv(env, handleHome));
  route("/nonce", withEnv(env, handleNonce));
  route("/myip", handleMyIp);
  route("/motd", withEnv(env, handleMotd));
  route("/bid", withEnv(env, handlePlaceBid));
  route("/bid/", withEnv(env, handleBid));
  route("/tx/", withEnv(env, handleTransaction));
  route("/account/", withEnv(env, handleAccount));
  route("/deposit/", withEnv(env, handleDeposit));
  route("/metrics", withEnv(env, handleMetrics));
  return net::Router::handler(router);
}

base::Result<void> MarketService::start(const std::string& host, uint16_t port) {
  server_ = std::make_unique<net::EventServer>(handler(), options_.server);
  // A failed listen returns before the sweep is spawned.
  if (auto r = server_->listen(host, port); !r) return r;
  base::Logger log = options_.logger;
  server_->start([log](base::Error e) {
    if (e && !e.is(net::ErrServerClosed)) log.Printf("Server ended: {}", e.message());
  });
  sweeper_ = base::spawn("market sweep", [this] { sweepLoop(); });
  return base::ok();
}

std::string MarketService::address() const { return server_ ? server_->address() : std::string(); }

void MarketService::stop() {
  // Fired before the join, which would otherwise wait on a loop that has no other exit.
  stopSweep_.fire();
  sweeper_.join();
  // Answered before the server goes, while their clients can still hear it.
  polls_->stop();
  if (server_) server_->stop();
}

void MarketService::sweepLoop() {
  // The wait starts anew after each sweep: with a 1 s interval and a 0.2 s sweep, sweeps start 1.2
  // s apart and do not overlap. A failed sweep is logged and the loop goes on.
  while (!stopSweep_.waitFor(options_.sweepInterval)) {
    if (auto r = market_.Sweep(); !r) options_.logger.Printf("Sweep failed: {}", r.error().message());
  }
}

}  // namespace fenwox::market
