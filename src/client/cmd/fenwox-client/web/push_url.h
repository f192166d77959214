// The push URLs that worker registration accepts.
//
// A worker names the URL that the node posts its work to. Only an http URL
// that parses is accepted. A URL that leads back to the node's own internal
// service is refused too: the push would reach the node's own routes from
// the node's own address and without an Origin (a URL such as
// "http://127.0.0.1:8081/?action=permit&..." aims at the mandate form), and
// the work would be "answered" by a page of the node. Such a URL names the
// service's port together with its interface, or, when the service listens
// on a loopback address or on every interface, with a loopback host
// (127.0.0.0/8, ::1, localhost, *.localhost) or the unspecified address
// (which reaches this machine); on every interface also with any address of
// this machine. Numbers in any form the resolver takes ("127.1") count as
// the address they denote. Host names other than localhost are not
// resolved here. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace fenwox::client::cmd::fenwox_client::web {

// No error if `url` may be registered for a service listening on iface:port.
// Errors: "Invalid push URL: <parse error>", "Invalid push URL <url>: only
// http URLs are accepted", "Push URL <url> leads to this node itself".
base::Result<void> checkPushURL(std::string_view url, std::string_view iface, uint16_t port);

}  // namespace fenwox::client::cmd::fenwox_client::web
