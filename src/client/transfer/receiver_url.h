// The shape of the URLs that lead to a seller's work receiver, as a peer's
// node hands them out: the receive manager's prefix ("http://" + address +
// ":" + port + "/") followed by the endpoint key, 8 lower-case hex digits.
// A worker URL is that (a "/" may follow); a ticket URL adds "/assist/" and
// the ticket. Such URLs come from outside (the market's transaction, a
// buyer's form) and choose a host this node then talks to, so nothing else
// is taken: no userinfo, no query, no fragment, no other path. Which hosts
// may be reached is the peer guard's business (peer_guard.h). Pure
// functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fenwox::client {

// The length of an endpoint key, the first segment of a receiver's path.
inline constexpr size_t kEndpointKeyLength = 8;

// Whether `c` is a digit of an endpoint key or a ticket (0-9, a-f).
bool isReceiverHexDigit(char c);

// The path after "/" + endpoint key, if `path` begins with those.
std::optional<std::string_view> afterEndpointKey(std::string_view path);

// Checks that `text` is an absolute http URL of a host and an optional
// (non-zero) port whose path satisfies `pathFits`, with no query or
// fragment. The errors name the URL as `what`: the URL parser's ("parse
// \"...\": ..."), "<what> must be an http URL: <url>", "<what> must name only
// a host and a port: <url>" (userinfo, an empty or zero port, an escaped or
// future host), "<what> didn't match name convention: <url>".
base::Result<void> verifyReceiverURL(std::string_view text, std::string_view what,
                                     bool (*pathFits)(std::string_view path));

// A worker URL as a market transaction carries it: the errors of
// verifyReceiverURL with "worker URL".
base::Result<void> verifyWorkerURL(std::string_view text);

}  // namespace fenwox::client
