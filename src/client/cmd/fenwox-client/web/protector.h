// The loopback check of the internal service.
//
// The internal service may listen on a non-loopback interface so that workers
// on other hosts can register; the UI, the buy route, the account actions and
// the diagnostics must still answer only callers on this machine. `protector`
// wraps such a handler: a caller whose address is not a loopback address
// (127.0.0.0/8 or ::1) gets 403 "Access only allowed from loopback
// interface, not from <address>".
//
// A loopback caller may still be a web page of another site that the user's
// browser has open: such a page may send forms and requests to the node. So
// requests that change something are refused with 403 "Cross-site request
// refused" when the browser marks them as coming from another site
// (Sec-Fetch-Site) or names another origin than http://<Host> (Origin, or
// the URL in Referer, which is all that some browsers send for an image or
// a link of another site): behind the protector every method but GET and
// HEAD; behind `sameSiteOnly` every method, for the routes that change state
// whatever the method (worker registration, the revocation of a mandate) and
// for UI actions. Programs such as curl and worker programs send none of
// these and pass. Stateless; thread-safe.
#pragma once

#include <string_view>

#include "net/handler.h"

namespace fenwox::client::cmd::fenwox_client::web {

// Whether a caller's address ("ip:port", "[v6]:port") is a loopback address.
// Anything that does not parse is refused.
bool allowed(std::string_view remoteAddr);

// True if a browser sent `r` on behalf of a page of another origin: by its
// Sec-Fetch-Site, Origin or Referer field.
bool crossSite(const net::Request& r);

// `h`, reachable only from loopback addresses, and for methods other than
// GET and HEAD only from the node's own pages or from programs.
net::Handler protector(net::Handler h);

// `h` for GET and HEAD, and for other methods only from the node's own pages
// or from programs; it does not check the caller's address (the relays: a
// page of another site must not post through the node, nor fill its cache).
net::Handler sameSiteWrites(net::Handler h);

// `h` for every request that no browser sent on behalf of another site,
// whatever its method; it does not check the caller's address.
net::Handler sameSiteOnly(net::Handler h);

inline constexpr std::string_view kCrossSiteRefused = "Cross-site request refused";

}  // namespace fenwox::client::cmd::fenwox_client::web
