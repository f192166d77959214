// GET /metrics: the node's counters and gauges for a scraper, the process's
// own figures and the build.
#include "base/version.h"
#include "client/cmd/fenwox-client/web/handlers.h"
#include "client/engine/node_metrics.h"
#include "metrics/exposition.h"
#include "metrics/process_metrics.h"
#include "metrics/registry.h"
#include "net/reply.h"

namespace fenwox::client::cmd::fenwox_client::web {

namespace {

// Registers, once, what the node lists besides the engine's counters: the
// process's figures and fenwox_build_info (1, labelled with the version and
// the build label, as the start-up line prints them).
void registerNodeFamilies() {
  static const metrics::Registration process = [] {
    metrics::Registry& r = metrics::processRegistry();
    r.gauge("fenwox_build_info", "The node's version and build label.",
            {{"version", std::string(base::kVersion)}, {"build_label", std::string(base::BuildLabel())}})
        .set(1);
    return metrics::watchProcess(r);
  }();
}

}  // namespace

void handleMetrics(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    net::writeError(w, "Method not allowed", 405);
    return;
  }
  // The node's counters are listed from the first scrape on, zeros included.
  (void)client::nodeMetrics();
  registerNodeFamilies();
  std::string text = metrics::processRegistry().text();
  w.header().set("Content-Type", std::string(metrics::kExpositionContentType));
  w.header().set("Content-Length", std::to_string(text.size()));
  (void)base::writeString(w, text);
}

}  // namespace fenwox::client::cmd::fenwox_client::web
