// PeerGuard: what a URL from a peer may make this node contact.
//
// Peers choose hosts this node connects to: the seller's worker URL (the
// buyer sends its work, chunk lists and wishes there) and the tickets a
// buyer hands a seller (the seller copies chunks from there). A hostile
// peer names this node's own services in them, or services of this host and
// its network. `guardedDialer` opens such connections and judges each by the
// addresses of the connected socket, whatever name the URL used: it refuses
// a connection that reaches this host on one of the node's own ports, and
// one whose peer is nearer to this host than the policy allows.
//
// Pure functions and values; the dialer may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/client.h"

namespace fenwox::client {

// The ports on which this node serves on this host.
struct OwnPorts {
  uint16_t internal = 0;  // the local UI and API; 0: none
  uint16_t external = 0;  // where peers reach this node; 0: none
};

// How near to this host an address is, nearest first.
enum class AddressScope {
  thisHost,    // loopback, unspecified (0.0.0.0/8, ::); refusalOf adds this host's own address
  linkLocal,   // 169.254.0.0/16, fe80::/10
  privateNet,  // 10/8, 172.16/12, 192.168/16, 100.64/10 (shared), fc00::/7, fec0::/10
  global,      // everything else
};

// The scope of an IP address literal (IPv6 with or without brackets; an
// IPv4-mapped one as its IPv4 address); none for anything else.
std::optional<AddressScope> ipScope(std::string_view ip);

// The scope of the host of this node's advertised URL prefix
// ("http://host:port/"): an IP literal by its address, "localhost" is
// thisHost, any other name (or no prefix) counts as global.
AddressScope advertisedScope(std::string_view urlPrefix);

struct PeerPolicy {
  OwnPorts own;  // refused on this host, whatever `nearest` allows
  // The nearest scope a peer may have: thisHost lets every peer through.
  AddressScope nearest = AddressScope::thisHost;
};

// Why a connection from `local` to `peer` (both "ip:port" or "[ip]:port", as
// net::Conn gives them) is refused: "is this node's internal service", "is
// this node's external service", "is a local address", "is a link-local
// address", "is a private address", "has an unknown address"; none when it
// is allowed. The peer is on this host when its address is a loopback or
// unspecified one or the connection's own local address.
std::optional<std::string> refusalOf(std::string_view local, std::string_view peer, const PeerPolicy& policy);

// Dials like the default transport (with `connectTimeout`) and refuses, with
// "<purpose> refused: <host>:<port> <refusalOf>", a connection that
// `policy` does not allow; the refused connection is cut before a byte is
// sent on it.
net::Dialer guardedDialer(std::string purpose, PeerPolicy policy, std::chrono::nanoseconds connectTimeout);

}  // namespace fenwox::client
