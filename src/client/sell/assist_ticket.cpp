/*
 * Finds, checks and dials assistive download tickets. The search takes a ticket from anywhere in a
 * path, while the check accepts a whole URL in one strict form. The dialer applies a policy built
 * from the receive manager's ports and prefix.
 */
#include "client/sell/assist_ticket.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "client/transfer/receiver_url.h"

namespace fenwox::client {

namespace {

constexpr std::string_view kAssist = "/assist/";

// "/" + endpoint key + "/assist/" + ticket, and nothing else: the path of
// every ticket URL a receiver hands out.
bool isTicketPath(std::string_view path) {
  auto rest = afterEndpointKey(path);
  if (!rest || !rest->starts_with(kAssist)) return false;
  std::string_view ticket = rest->substr(kAssist.size());
  return !ticket.empty() && ticket.size() % 2 == 0 && std::all_of(ticket.begin(), ticket.end(), isReceiverHexDigit);
}

}  // namespace

// Searches from the end backwards. A candidate at 0 is the last one, since at - 1 would wrap to
// npos and find the same place again.
std::optional<std::string> findAssistTicket(std::string_view path) {
  // The greedy ".*" of the pattern settles on the last position that works.
  for (size_t at = path.rfind(kAssist); at != std::string_view::npos; at = at == 0 ? std::string_view::npos : path.rfind(kAssist, at - 1)) {
    size_t start = at + kAssist.size();
    size_t end = start;
    while (end < path.size() && isReceiverHexDigit(path[end])) ++end;
    // An odd last digit is dropped: "abc" spans 3 digits, 3 / 2 gives 1 pair, and "ab" is
    // returned.
    size_t pairs = (end - start) / 2;
    if (pairs > 0) return std::string(path.substr(start, pairs * 2));
  }
  return std::nullopt;
}

base::Result<std::string> verifyAssistTicket(std::string_view text) {
  if (auto r = verifyReceiverURL(text, "assist ticket", isTicketPath); !r) return base::fail(r.error());
  return std::string(text);
}

PeerPolicy assistPeerPolicy(const receiveman::ReceiveManager& rm) {
  // Holds the values as of this call: a port or prefix set later needs a new policy.
  return PeerPolicy{.own = {.internal = rm.InternalPort(), .external = rm.ExternalPort()},
                    .nearest = advertisedScope(rm.GetUrlPrefix())};
}

net::Dialer assistDialer(const PeerPolicy& policy, std::chrono::nanoseconds connectTimeout) {
  return guardedDialer("assistive download", policy, connectTimeout);
}

}  // namespace fenwox::client
