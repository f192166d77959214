#include "client/cmd/fenwox-client/web/internal_service.h"

#include "base/line_logger.h"
#include "client/cmd/fenwox-client/web/deposit_address.h"
#include "client/cmd/fenwox-client/web/handlers.h"
#include "client/cmd/fenwox-client/web/host_check.h"
#include "client/cmd/fenwox-client/web/http_relay.h"
#include "client/cmd/fenwox-client/web/protector.h"
#include "client/cmd/fenwox-client/web/ui.h"
#include "client/engine/node_metrics.h"
#include "net/files/file_server.h"
#include "net/reply.h"

namespace fenwox::client::cmd::fenwox_client::web {

namespace {

using Env = std::shared_ptr<const ServiceEnv>;
using EnvHandler = void (*)(const ServiceEnv&, net::ResponseWriter&, net::Request&);

net::Handler withEnv(const Env& env, EnvHandler h) {
  return [env, h](net::ResponseWriter& w, net::Request& r) { h(*env, w, r); };
}

}  // namespace

// The route table, in the order of registration. "Loopback" routes go
// through the protector; the worker routes, downloads by key, the node's
// self-description and the static files answer every caller that can reach
// the interface. Routes that change state whatever the method refuse
// cross-site requests (sameSiteOnly); the UI's actions are checked by
// handleHome. The relays answer any caller (they show what the market
// shows anyone) but take writes only from the node's own pages and programs.
// The metrics answer loopback callers only, like the other diagnostics.
std::shared_ptr<net::Router> newInternalRouter(Env env) {
  auto router = std::make_shared<net::Router>();

  // One client for both relays; each relay and its cache live as long as the
  // routes that hold them.
  auto relayClient = newRelayClient();
  auto market = std::make_shared<HttpRelay>("/", env->marketBaseURL, relayClient);
  market->CacheFor(relayCacheDuration);
  auto myAccount = std::make_shared<HttpRelay>(
      "/myaccount", env->marketBaseURL + "account/" + (env->identity ? env->identity->GetAddress() : ""), relayClient);
  myAccount->CacheFor(relayCacheDuration).WithFilterFunc([trusted = env->trustedAccount](std::string data) {
    return filterDepositAddress(std::move(data), trusted);
  });
  net::Handler relayed = sameSiteWrites([market](net::ResponseWriter& w, net::Request& r) { market->ServeHTTP(w, r); });
  router->handle("/account/", relayed);
  router->handle("/bid/", relayed);
  router->handle("/deposit/", relayed);
  router->handle("/tx/", relayed);
  router->handle("/motd", relayed);
  router->handle("/myaccount",
                 sameSiteWrites([myAccount](net::ResponseWriter& w, net::Request& r) { myAccount->ServeHTTP(w, r); }));

  net::Handler files;
  if (auto fs = net::files::FileServer::New(env->resourceDir + "/htroot"); fs) {
    files = fs->handler();
  } else {
    base::logf("No static files: {}", fs.error());
    files = [](net::ResponseWriter& w, net::Request&) { net::notFound(w); };
  }
  router->handle("/js/", files);
  router->handle("/css/", files);
  router->handle("/img/", files);
  router->handle("/buy/", protector(sameSiteOnly(withEnv(env, handleBuy))));
  router->handle("/file/", withEnv(env, handleFile));
  router->handle("/", protector(withEnv(env, handleHome)));
  router->handle("/ui/", protector(withEnv(env, handleHome)));
  router->handle("/activities", protector(withEnv(env, handleActivities)));
  router->handle("/registerworker", sameSiteOnly(withEnv(env, handleRegisterWorker)));
  router->handle("/unregisterworker", sameSiteOnly(withEnv(env, handleUnregisterWorker)));
  router->handle("/workers", protector(withEnv(env, handleWorkers)));
  router->handle("/mandates", protector(withEnv(env, handleMandates)));
  router->handle("/revokemandate", protector(sameSiteOnly(withEnv(env, handleRevokeMandate))));
  router->handle("/id", handleId);
  router->handle("/version", handleVersion);
  router->handle("/myip", handleMyIp);
  router->handle("/oxeldebug", protector(withEnv(env, handleOxelDebug)));
  router->handle("/stackdump", protector(withEnv(env, handleStackDump)));
  router->handle("/requestdepositaddress",
                 protector(sameSiteOnly([env, myAccount](net::ResponseWriter& w, net::Request& r) {
                   handleRequestDepositAddress(*env, *myAccount, w, r);
                 })));
  router->handle("/tickets", protector(handleTickets));
  router->handle("/metrics", protector(handleMetrics));
  return router;
}

InternalService::InternalService(Env env)
    : env_(std::move(env)),
      buys_(std::make_shared<RunningBuys>()),
      server_([this](net::ResponseWriter& w, net::Request& r) { handler_(w, r); }) {}

InternalService::~InternalService() { stop(); }

void InternalService::stop() {
  // The buys first: their programs hear why, while the connections are open.
  buys_->stop(kBuyAnswerGrace);
  server_.stop();
}

base::Result<void> InternalService::listen(const std::string& iface, uint16_t port) {
  if (auto r = server_.listen(iface, port); !r) return r;
  // The routes judge Host fields and push URLs by the address bound. Nothing
  // is served before this returns, so the handler is fixed from here on.
  auto env = std::make_shared<ServiceEnv>(*env_);
  env->iface = iface;
  env->port = server_.port();
  env->buys = buys_;
  env_ = env;
  handler_ = hostGuard(net::Router::handler(newInternalRouter(env)), iface);
  if (env->activities) gauges_ = client::watchStore(env->activities->GetStoragePtr());
  gauges_.push_back(client::watchConnections(server_, "internal"));
  return base::ok();
}

void postServiceEnd(base::BoundedQueue<base::Error>& errors, const std::function<base::Result<void>()>& serve) {
  base::Error end;
  try {
    auto r = serve();
    end = r ? ErrInternalServiceEnded : r.error();
  } catch (const std::exception& e) {
    end = base::errorf("Internal service failed: {}", e.what());
  } catch (...) {
    end = base::Error::make("Internal service failed: unknown exception");
  }
  (void)errors.push(end);
}

void serveInternal(client::WorkerManager& workers, base::BoundedQueue<base::Error>& errors,
                   const InternalServiceOptions& options) {
  // Stopped only after the post: however the server ended, the process
  // learns of it first, even should stopping a broken server take long.
  std::unique_ptr<InternalService> service;
  postServiceEnd(errors, [&]() -> base::Result<void> {
    auto env = std::make_shared<ServiceEnv>();
    env->workers = &workers;
    env->activities = &workers.activityManager();
    env->identity = options.identity;
    env->resourceDir = options.resourceDir;
    env->marketBaseURL = options.marketBaseURL;
    env->trustedAccount = options.trustedAccount;
    env->ui = &processUi(options.resourceDir);
    if (options.port < 0 || options.port > 65535) {
      return base::fail(base::errorf("listen tcp: address {}: invalid port", options.port));
    }
    service = std::make_unique<InternalService>(env);
    if (auto r = service->listen(options.iface, static_cast<uint16_t>(options.port)); !r) return r;
    return service->serve();
  });
}

}  // namespace fenwox::client::cmd::fenwox_client::web
