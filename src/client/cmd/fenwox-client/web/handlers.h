// The handlers of the internal service's local API, worker registration,
// downloads by key, the buy endpoint and the diagnostics. Each answers one
// request from the request's task; they hold no locks of their own (the
// engine and the store lock themselves).
#pragma once

#include "client/cmd/fenwox-client/web/service_env.h"
#include "net/handler.h"

namespace fenwox::client::cmd::fenwox_client::web {

// POST /buy/<article>[?price=<money>]: runs one buy and answers 303 to /file/<result key>.
void handleBuy(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);
// GET /file/<key>: a stored file's content.
void handleFile(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);

void handleActivities(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);
void handleWorkers(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);
void handleMandates(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);
void handleRevokeMandate(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);

// POST with "id" and "pushurl" registers the worker: 200; 400 for a push URL
// that checkPushURL refuses; 503 beyond the bound of workers. Otherwise the
// registration form.
void handleRegisterWorker(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);
void handleUnregisterWorker(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);

void handleId(net::ResponseWriter& w, net::Request& r);
void handleVersion(net::ResponseWriter& w, net::Request& r);
void handleMyIp(net::ResponseWriter& w, net::Request& r);

void handleOxelDebug(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);
void handleStackDump(const ServiceEnv& env, net::ResponseWriter& w, net::Request& r);
// The process-wide ticket store's dump; 500 with the error's text when writing fails.
void handleTickets(net::ResponseWriter& w, net::Request& r);

// GET or HEAD /metrics: the process's metrics in the Prometheus text
// format (metrics/exposition.h); 405 for other methods.
void handleMetrics(net::ResponseWriter& w, net::Request& r);

// Answers `json` (no line feed) as application/json followed by one line feed.
void writeJson(net::ResponseWriter& w, std::string_view json);

}  // namespace fenwox::client::cmd::fenwox_client::web
