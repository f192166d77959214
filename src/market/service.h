// MarketService: the market's HTTP interface and its sweep, over a Market.
//
// Paths (all relative to the service root):
//   GET  nonce                 a fresh nonce as plain text
//   GET  myip                  the caller's IP address as plain text
//   POST bid                   a signed bid: 303 to bid/<id> with "X-Bid-Key: <id>"
//                              (and "ETag" when it stays unmatched)
//   GET  bid/<id>, tx/<id>     JSON for "Accept: application/json" (with an
//                              entity tag; 304 for a matching "If-None-Match",
//                              held up to `maxWait` for "Prefer: wait=N" until
//                              the record changes: routes.h, held_polls.h),
//                              a small HTML page otherwise
//   POST tx/<id>               a signed transaction message: 303 when accepted,
//                              409 with the rule's reason when refused; both
//                              303s carry "X-Next-Nonce", a fresh nonce
//   GET  account/<address>     the account as JSON (or HTML)
//   POST account/<address>     action=requestdepositaddress: 303 when accepted
//   GET  deposit/, deposit/<address>, bid/, tx/, account/, motd, /: pages
//   GET  metrics               the market's counters (market_metrics.h), its
//                              requests by route and status
//                              (request_counter.h) and the process's figures,
//                              in the Prometheus text format
// A refused request gets a 4xx status and a plain-text reason; forms are
// limited to `maxFormBytes`.
//
// The sweep runs in a task of its own, once per `sweepInterval`, from
// `start` until `stop` (it waits on a signal, so it stops at once). The
// service's HeldPolls listens to the market's store for changes from its
// construction on (the store's one listener); `stop` answers the polls it
// holds.
// Thread-safety: handlers run on the server's handler threads at once
// (net::EventServer: an event loop holds the idle connections and held
// answers); start/stop from the owner's task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/logger.h"
#include "base/signal.h"
#include "base/task.h"
#include "market/held_polls.h"
#include "market/market.h"
#include "metrics/registry.h"
#include "net/handler.h"
#include "net/event_server.h"

namespace fenwox::market {

// The server options the market service uses: header within 10 s, a whole
// request within 30 s (a slow client is cut), answers within 30 s; bodies
// of at most 256 KiB (413 beyond); as many connections as the descriptor
// limit allows (see event_server.h).
net::EventServerOptions MarketServerOptions(base::Logger logger);

struct ServiceOptions {
  size_t maxFormBytes = 64 * 1024;
  std::chrono::nanoseconds sweepInterval = std::chrono::seconds(1);
  std::string motd = "Welcome to the Fenwox market.";
  // A held poll waits at most this long (0: polls are answered at once).
  std::chrono::seconds maxWait = std::chrono::seconds(30);
  // Polls held at once, at most; beyond, they are answered at once.
  size_t maxHeldPolls = 200000;
  base::Logger logger = base::Logger::Root().New("market");
  net::EventServerOptions server = MarketServerOptions(logger);
};

class MarketService {
 public:
  MarketService(Market& market, ServiceOptions options = {});
  ~MarketService();
  MarketService(const MarketService&) = delete;
  MarketService& operator=(const MarketService&) = delete;

  // The handler of every path above.
  net::Handler handler();

  // Listens on host:port (port 0: a free one), then serves and sweeps.
  base::Result<void> start(const std::string& host, uint16_t port);
  // "host:port" of the listener.
  std::string address() const;
  // Stops serving and sweeping; idempotent.
  void stop();

 private:
  void sweepLoop();

  Market& market_;
  ServiceOptions options_;
  // Shared with the store's listener only through a weak pointer, so that a
  // commit after the service is gone finds no one to tell.
  std::shared_ptr<HeldPolls> polls_;
  std::unique_ptr<net::EventServer> server_;
  metrics::Registration process_;  // the process's figures in the market's registry
  base::Signal stopSweep_;
  base::Task sweeper_;
};

}  // namespace fenwox::market
