/*
 * Decides from the Host field alone whether a request reaches the wrapped handler. hostGuard asks
 * hostAllowed, which has hostPart cut off port and brackets and test the rest as an IP address; an
 * address passes at once, a name goes on to the comparisons. A refusal cuts the field a second
 * time for its message.
 */
#include "client/cmd/fenwox-client/web/host_check.h"

#include <arpa/inet.h>

#include "base/ascii.h"
#include "net/reply.h"

namespace fenwox::client::cmd::fenwox_client::web {

namespace {

// The host of a Host field without its port and brackets; `literal` tells
// whether it is an IP address.
std::string_view hostPart(std::string_view field, bool& literal) {
  literal = false;
  // inet_pton reads a terminated string, which a view does not promise, so each branch copies its
  // part here.
  std::string addr;
  if (field.starts_with('[')) {
    size_t close = field.find(']');
    std::string_view inside = field.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    in6_addr v6{};
    addr.assign(inside);
    literal = close != std::string_view::npos && inet_pton(AF_INET6, addr.c_str(), &v6) == 1;
    return inside;
  }
  size_t colon = field.find(':');
  if (colon != std::string_view::npos && field.find(':', colon + 1) != std::string_view::npos) {
    // Several colons: an IPv6 address without brackets, or nothing valid.
    in6_addr v6{};
    addr.assign(field);
    literal = inet_pton(AF_INET6, addr.c_str(), &v6) == 1;
    return field;
  }
  std::string_view host = field.substr(0, colon);
  in_addr v4{};
  addr.assign(host);
  literal = inet_pton(AF_INET, addr.c_str(), &v4) == 1;
  return host;
}

std::string_view withoutTrailingDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

}  // namespace

bool hostAllowed(std::string_view host, std::string_view iface) {
  bool literal = false;
  std::string_view name = hostPart(host, literal);
  if (literal || host.empty()) return true;
  name = withoutTrailingDot(name);
  // A Host such as ":80" or "." has no name left and is refused, unlike an empty field, which
  // passed above.
  if (name.empty()) return false;
  if (base::equalFold(name, "localhost")) return true;
  if (iface.starts_with('[') && iface.ends_with(']')) iface = iface.substr(1, iface.size() - 2);
  iface = withoutTrailingDot(iface);
  return !iface.empty() && base::equalFold(name, iface);
}

net::Handler hostGuard(net::Handler h, std::string iface) {
  return [h = std::move(h), iface = std::move(iface)](net::ResponseWriter& w, net::Request& r) {
    if (!hostAllowed(r.host, iface)) {
      bool literal = false;
      net::writeError(w, "Host name not allowed: " + std::string(hostPart(r.host, literal)), 403);
      return;
    }
    h(w, r);
  };
}

}  // namespace fenwox::client::cmd::fenwox_client::web
