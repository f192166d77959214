// Assistive download ticket URLs, as the work receiver meets them.
//
// A ticket URL is a receiver's URL followed by "/assist/" and the ticket, an
// even number of lower-case hex digits. `findAssistTicket` searches a path
// for that convention anywhere (not anchored), as the pattern
// ".*/assist/((?:[a-f0-9][a-f0-9])+)" would: the last "/assist/" that is
// followed by at least one pair of digits, and as many pairs as follow it.
//
// A buyer hands a seller such a URL, which the seller then contacts: it is
// outside input that chooses a host. `verifyAssistTicket` accepts only an
// absolute http URL whose path carries a ticket; `assistDialer` opens the
// connections of assistive downloads and refuses any that reaches this
// node's own internal service (the local UI and API) on this host, whatever
// name or address the URL used. Pure functions and thread-safe values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace fenwox::client {

// The ticket in `path`, if the path follows the convention.
std::optional<std::string> findAssistTicket(std::string_view path);

// The text as a URL fit for an assistive download. Errors: the URL parser's
// ("parse \"...\": ..."), "assist ticket must be an http URL: <url>", and
// "assist ticket didn't match name convention: <url>".
base::Result<std::string> verifyAssistTicket(std::string_view text);

// True when a connection from `local` to `peer` (both "ip:port" or
// "[ip]:port") reaches this host on `internalPort`: the peer is a loopback
// address, an unspecified one, or this host's own address of the connection.
bool reachesInternalService(std::string_view local, std::string_view peer, uint16_t internalPort);

using Dialer =
    std::function<base::Result<std::shared_ptr<net::Conn>>(const std::string& host, uint16_t port, const base::Context& ctx)>;

// Dials like the default transport (with `connectTimeout`) and refuses, with
// "assistive download refused: <host>:<port> is this node's internal
// service", a connection that reaches the internal service. Port 0: no
// internal service to protect.
Dialer assistDialer(uint16_t internalPort, std::chrono::nanoseconds connectTimeout);

}  // namespace fenwox::client
