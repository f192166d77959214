/*
 * Checks the text of receiver URLs without contacting the host. `verifyWorkerURL` passes its path
 * rule to `verifyReceiverURL`, which parses the URL, then tests scheme, host and path in that
 * order; the path rule strips the endpoint key with `afterEndpointKey`.
 */
#include "client/transfer/receiver_url.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/format.h"

namespace fenwox::client {

bool isReceiverHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<std::string_view> afterEndpointKey(std::string_view path) {
  // The length test comes first, so the index and both `substr` calls stay in range.
  // "/0a1b2c3d/assist/x" gives "/assist/x"; upper-case digits give none.
  if (path.size() < 1 + kEndpointKeyLength || path[0] != '/') return std::nullopt;
  std::string_view key = path.substr(1, kEndpointKeyLength);
  if (!std::all_of(key.begin(), key.end(), isReceiverHexDigit)) return std::nullopt;
  return path.substr(1 + kEndpointKeyLength);
}

base::Result<void> verifyReceiverURL(std::string_view text, std::string_view what,
                                     bool (*pathFits)(std::string_view path)) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return base::fail(base::errorf("parse {}: {}", base::quote(text), u.error().message()));
  if (u->scheme() != "http" || !u->has_authority() || u->encoded_host().empty()) {
    return base::fail(base::errorf("{} must be an http URL: {}", what, text));
  }
  // `port_number()` is 0 for an empty port and for one above 65535, so both are refused along with
  // a literal 0.
  if (u->has_userinfo() || u->host_type() == boost::urls::host_type::ipvfuture ||
      u->encoded_host().contains('%') || (u->has_port() && u->port_number() == 0)) {
    return base::fail(base::errorf("{} must name only a host and a port: {}", what, text));
  }
  if (u->has_query() || u->has_fragment() || !pathFits(u->encoded_path())) {
    return base::fail(base::errorf("{} didn't match name convention: {}", what, text));
  }
  return base::ok();
}

namespace {

// "/" + endpoint key, and at most a "/" after it.
bool isWorkerPath(std::string_view path) {
  // "/0a1b2c3d" leaves "" and "/0a1b2c3d/" leaves "/"; both pass.
  auto rest = afterEndpointKey(path);
  return rest && (rest->empty() || *rest == "/");
}

}  // namespace

base::Result<void> verifyWorkerURL(std::string_view text) { return verifyReceiverURL(text, "worker URL", isWorkerPath); }

}  // namespace fenwox::client
