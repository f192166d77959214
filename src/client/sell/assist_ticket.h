// Assistive download ticket URLs, as the work receiver meets them.
//
// A ticket URL is a receiver's URL followed by "/assist/" and the ticket, an
// even number of lower-case hex digits. `findAssistTicket` searches a path
// for that convention anywhere (not anchored), as the pattern
// ".*/assist/((?:[a-f0-9][a-f0-9])+)" would: the last "/assist/" that is
// followed by at least one pair of digits, and as many pairs as follow it.
//
// A buyer hands a seller such a URL, which the seller then contacts: it is
// outside input that chooses a host. `verifyAssistTicket` accepts only the
// shape of the ticket URLs that a receiver hands out: http, a host and an
// optional port, the path "/" + endpoint key (8 lower-case hex digits) +
// "/assist/" + ticket, nothing else. `assistDialer` opens the connections of
// assistive downloads through the peer guard (peer_guard.h): never to this
// node's own ports on this host, and never to a peer nearer to this host
// than the node's own advertised address. A node that advertises a local
// address (every node on 127.0.0.1, as in a demo) may so fetch from local
// peers; one that advertises a private address from private peers too,
// which keeps a LAN deployment working; one that advertises a public
// address only from public peers. Pure functions and thread-safe values.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/receiveman/receive_manager.h"
#include "client/transfer/peer_guard.h"
#include "net/client.h"

namespace fenwox::client {

// The ticket in `path`, if the path follows the convention.
std::optional<std::string> findAssistTicket(std::string_view path);

// The text as a URL fit for an assistive download. Errors: the URL parser's
// ("parse \"...\": ..."), "assist ticket must be an http URL: <url>",
// "assist ticket must name only a host and a port: <url>" (userinfo, an
// empty or zero port, an escaped or future host), and "assist ticket didn't
// match name convention: <url>" (another path, a query, a fragment).
base::Result<std::string> verifyAssistTicket(std::string_view text);

// What the assistive downloads of receivers on `rm` may contact: not the
// node's own ports, no peer nearer than the address of its URL prefix.
PeerPolicy assistPeerPolicy(const receiveman::ReceiveManager& rm);

// The guarded dialer of assistive downloads ("assistive download refused:
// <host>:<port> ...", see guardedDialer).
net::Dialer assistDialer(const PeerPolicy& policy, std::chrono::nanoseconds connectTimeout);

}  // namespace fenwox::client
