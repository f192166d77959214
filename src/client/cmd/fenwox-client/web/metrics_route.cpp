// GET /metrics: the node's counters and gauges for a scraper.
#include "client/cmd/fenwox-client/web/handlers.h"
#include "client/engine/node_metrics.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"
#include "net/reply.h"

namespace fenwox::client::cmd::fenwox_client::web {

void handleMetrics(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    net::writeError(w, "Method not allowed", 405);
    return;
  }
  // The node's counters are listed from the first scrape on, zeros included.
  (void)client::nodeMetrics();
  std::string text = metrics::processRegistry().text();
  w.header().set("Content-Type", std::string(metrics::kExpositionContentType));
  w.header().set("Content-Length", std::to_string(text.size()));
  (void)base::writeString(w, text);
}

}  // namespace fenwox::client::cmd::fenwox_client::web
