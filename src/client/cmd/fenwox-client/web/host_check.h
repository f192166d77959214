// The Host check of the internal service, against DNS rebinding.
//
// A page of any site can have its own host name resolve to this machine
// (DNS rebinding); the browser then sends the page's requests to the node
// with that name in Host and treats the answers, and the node's pages, as
// the page's own origin. So every request whose Host field names a DNS name
// is refused, unless the name is "localhost" or the name given as the
// service's interface (-intiface): IP literals pass (no page can rebind
// them), and so does a request without a Host field (HTTP/1.0 programs).
// The port is ignored; names compare case-insensitively, a trailing dot
// ignored. A refused request gets the plain-text error answer 403 "Host
// name not allowed: <name>". Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "net/handler.h"

namespace fenwox::client::cmd::fenwox_client::web {

// Whether a request with Host field `host` may reach a service listening on `iface`.
bool hostAllowed(std::string_view host, std::string_view iface);

// `h` for the requests whose Host passes hostAllowed; 403 for the others.
net::Handler hostGuard(net::Handler h, std::string iface);

}  // namespace fenwox::client::cmd::fenwox_client::web
