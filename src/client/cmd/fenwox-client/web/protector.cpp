#include "client/cmd/fenwox-client/web/protector.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "net/reply.h"

namespace fenwox::client::cmd::fenwox_client::web {

namespace {

// Splits "host:port" or "[host]:port"; false if the form is wrong.
bool splitHostPort(std::string_view addr, std::string& host) {
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    // For "[::1]:80" close is 4, the colon must be at 5 and a port character at 6; the host
    // becomes "::1". The port's text is not examined further.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    if (close + 2 >= addr.size()) return false;
    host.assign(addr.substr(1, close - 1));
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= addr.size()) return false;
  host.assign(addr.substr(0, colon));
  return host.find(':') == std::string::npos;  // an IPv6 address needs brackets
}

// Whether `url` ("http://host:port" followed by a path, a query, a fragment
// or nothing) is of the origin http://<host>.
bool ownOrigin(std::string_view url, std::string_view host) {
  if (!url.starts_with("http://")) return false;
  url.remove_prefix(7);
  return net::equalFold(url.substr(0, url.find_first_of("/?#")), host);
}

}  // namespace

bool allowed(std::string_view remoteAddr) {
  std::string host;
  if (!splitHostPort(remoteAddr, host)) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 address carried in IPv6 form (::ffff:127.x.y.z).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool crossSite(const net::Request& r) {
  std::string site = r.header.get("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return true;
  // "http://host:port" must name the host the request was sent to.
  std::string origin = r.header.get("Origin");
  if (!origin.empty()) {
    std::string_view o(origin);
    if (!o.starts_with("http://") || !net::equalFold(o.substr(7), r.host)) return true;
  }
  // All that some browsers send for an image or a link of another site: a
  // URL, whose origin must be the request's own as well.
  std::string referer = r.header.get("Referer");
  return !referer.empty() && !ownOrigin(referer, r.host);
}

net::Handler protector(net::Handler h) {
  return [h = sameSiteWrites(std::move(h))](net::ResponseWriter& w, net::Request& r) {
    if (!allowed(r.remoteAddr)) {
      net::writeError(w, "Access only allowed from loopback interface, not from " + r.remoteAddr, 403);
      return;
    }
    h(w, r);
  };
}

net::Handler sameSiteWrites(net::Handler h) {
  return [h = std::move(h)](net::ResponseWriter& w, net::Request& r) {
    if (r.method != "GET" && r.method != "HEAD" && crossSite(r)) {
      net::writeError(w, kCrossSiteRefused, 403);
      return;
    }
    h(w, r);
  };
}

net::Handler sameSiteOnly(net::Handler h) {
  return [h = std::move(h)](net::ResponseWriter& w, net::Request& r) {
    if (crossSite(r)) {
      net::writeError(w, kCrossSiteRefused, 403);
      return;
    }
    h(w, r);
  };
}

}  // namespace fenwox::client::cmd::fenwox_client::web
