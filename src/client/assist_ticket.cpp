/*
 * Recognises assistive download tickets in two ways and sets up the connections for them. The
 * search is lenient and finds a ticket anywhere in a path, while the verification parses a whole
 * URL and refuses anything beyond host, port and ticket path. The last two functions turn a
 * receive manager's ports and URL prefix into a peer policy, then a policy into a dialer. No state
 * is kept between calls.
 */
#include "client/assist_ticket.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"

namespace fenwox::client {

namespace {

constexpr std::string_view kAssist = "/assist/";
// The length of an endpoint key, the first segment of a receiver's path.
constexpr size_t kEndpointKeyLength = 8;

bool isTicketDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool allTicketDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isTicketDigit); }

// "/" + endpoint key + "/assist/" + ticket, and nothing else: the path of
// every ticket URL a receiver hands out.
bool isTicketPath(std::string_view path) {
  // At least 9 characters are needed, which also keeps both substr calls below in range.
  if (path.size() < 1 + kEndpointKeyLength || path[0] != '/') return false;
  if (!allTicketDigits(path.substr(1, kEndpointKeyLength))) return false;
  std::string_view rest = path.substr(1 + kEndpointKeyLength);
  if (!rest.starts_with(kAssist)) return false;
  std::string_view ticket = rest.substr(kAssist.size());
  // An empty ticket needs its own test, since zero is even and all_of holds for an empty range.
  return !ticket.empty() && ticket.size() % 2 == 0 && allTicketDigits(ticket);
}

}  // namespace

// Walks backwards over the markers: "/assist/ab/assist/x" yields "ab", as the last marker has no
// pair after it. A marker at 0 ends the loop, because at - 1 would wrap round and restart the
// search from the end.
std::optional<std::string> findAssistTicket(std::string_view path) {
  // The greedy ".*" of the pattern settles on the last position that works.
  for (size_t at = path.rfind(kAssist); at != std::string_view::npos; at = at == 0 ? std::string_view::npos : path.rfind(kAssist, at - 1)) {
    size_t start = at + kAssist.size();
    size_t end = start;
    while (end < path.size() && isTicketDigit(path[end])) ++end;
    // Rounds down, so an odd last digit is dropped: "abcde" gives 2 pairs and the ticket "abcd".
    size_t pairs = (end - start) / 2;
    if (pairs > 0) return std::string(path.substr(start, pairs * 2));
  }
  return std::nullopt;
}

base::Result<std::string> verifyAssistTicket(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return base::fail(base::errorf("parse {}: {}", base::quote(text), u.error().message()));
  if (u->scheme() != "http" || !u->has_authority() || u->encoded_host().empty()) {
    return base::fail(base::errorf("assist ticket must be an http URL: {}", text));
  }
  // A missing port passes; an explicit port 0 doesn't.
  if (u->has_userinfo() || u->host_type() == boost::urls::host_type::ipvfuture ||
      u->encoded_host().contains('%') || (u->has_port() && u->port_number() == 0)) {
    return base::fail(base::errorf("assist ticket must name only a host and a port: {}", text));
  }
  // The path is tested still encoded, so a percent-escaped digit or slash fails instead of being
  // decoded.
  if (u->has_query() || u->has_fragment() || !isTicketPath(u->encoded_path())) {
    return base::fail(base::errorf("assist ticket didn't match name convention: {}", text));
  }
  return std::string(text);
}

PeerPolicy assistPeerPolicy(const receiveman::ReceiveManager& rm) {
  return PeerPolicy{.own = {.internal = rm.InternalPort(), .external = rm.ExternalPort()},
                    .nearest = advertisedScope(rm.GetUrlPrefix())};
}

net::Dialer assistDialer(const PeerPolicy& policy, std::chrono::nanoseconds connectTimeout) {
  return guardedDialer("assistive download", policy, connectTimeout);
}

}  // namespace fenwox::client
