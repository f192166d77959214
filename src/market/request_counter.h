// Counting the market's requests by route and status:
// fenwox_market_requests_total{route="/bid/",status="303"}.
//
// `countRequests` wraps one route's handler: the status it answers with (200
// when it writes before choosing one, the first status set otherwise) is
// counted once the handler returns, or, for an answer handed over with
// `defer`, once that answer completes (500 when dropped without a status,
// as the server answers it then). The route's counter of each status is
// looked up in the registry once and kept in a table of atomics, so a
// request costs one atomic load and one relaxed add. Requests the router
// answers itself (redirects to a cleaned path) are not counted.
// Thread-safe.
#pragma once

#include <string>

#include "metrics/registry.h"
#include "net/handler.h"

namespace fenwox::market {

// `handler` counting its answers under `route` in `registry` (which must
// outlive the returned handler).
net::Handler countRequests(metrics::Registry& registry, std::string route, net::Handler handler);

}  // namespace fenwox::market
