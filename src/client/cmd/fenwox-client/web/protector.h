// The loopback check of the internal service.
//
// The internal service may listen on a non-loopback interface so that workers
// on other hosts can register; the UI, the buy route, the account actions and
// the diagnostics must still answer only callers on this machine. `protector`
// wraps such a handler: a caller whose address is not a loopback address
// (127.0.0.0/8 or ::1) gets 403 "Access only allowed from loopback
// interface, not from <address>". Stateless; thread-safe.
#pragma once

#include <string_view>

#include "net/handler.h"

namespace fenwox::client::cmd::fenwox_client::web {

// Whether a caller's address ("ip:port", "[v6]:port") is a loopback address.
// Anything that does not parse is refused.
bool allowed(std::string_view remoteAddr);

// `h`, reachable only from loopback addresses.
net::Handler protector(net::Handler h);

}  // namespace fenwox::client::cmd::fenwox_client::web
