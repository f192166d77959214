#include "client/cmd/fenwox-client/web/push_url.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "net/client.h"

namespace fenwox::client::cmd::fenwox_client::web {

namespace {

// An IP address in its canonical text ("127.0.0.1", "::1"; an IPv4 address
// carried in IPv6 form as IPv4), for any text the resolver takes as one.
std::optional<std::string> canonicalIp(std::string_view text) {
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  std::string s(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  // inet_aton takes every IPv4 form the resolver does (and a few more).
  if (inet_aton(s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, out, sizeof out);
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out);
}

std::string_view withoutTrailingDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

bool isUnspecified(const std::string& ip) { return ip == "0.0.0.0" || ip == "::"; }

// A host that reaches a listener on a loopback address of this machine.
bool isLoopbackHost(std::string_view host) {
  if (auto ip = canonicalIp(host)) return ip->starts_with("127.") || *ip == "::1" || isUnspecified(*ip);
  std::string_view name = withoutTrailingDot(host);
  return base::equalFold(name, "localhost") ||
         (name.size() > 10 && base::equalFold(name.substr(name.size() - 10), ".localhost"));
}

// Whether `ip` (canonical) is an address of one of this machine's interfaces.
bool isLocalAddress(const std::string& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char out[INET6_ADDRSTRLEN];
    const char* text = nullptr;
    if (i->ifa_addr->sa_family == AF_INET) {
      text = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, out, sizeof out);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      text = inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, out, sizeof out);
    }
    found = text != nullptr && ip == text;
  }
  freeifaddrs(list);
  return found;
}

bool leadsToService(std::string_view host, std::string_view iface, uint16_t port, uint16_t servicePort) {
  if (port != servicePort) return false;
  auto hostIp = canonicalIp(host);
  auto ifaceIp = canonicalIp(iface);
  if (hostIp && ifaceIp && *hostIp == *ifaceIp) return true;
  if (!hostIp && base::equalFold(withoutTrailingDot(host), withoutTrailingDot(iface))) return true;
  bool everyInterface = iface.empty() || (ifaceIp && isUnspecified(*ifaceIp));
  if ((everyInterface || isLoopbackHost(iface)) && isLoopbackHost(host)) return true;
  return everyInterface && hostIp && isLocalAddress(*hostIp);
}

}  // namespace

base::Result<void> checkPushURL(std::string_view url, std::string_view iface, uint16_t servicePort) {
  // The request the push would send: its host and port are those dialled.
  auto req = net::makeRequest("POST", url);
  if (!req) return base::fail(base::wrap("Invalid push URL: {}", req.error()));
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme_id() != boost::urls::scheme::http) {
    return base::fail(base::errorf("Invalid push URL {}: only http URLs are accepted", base::quote(url)));
  }
  // A port beyond 65535 would be dialled cut to 16 bits: another port than the one named.
  if (std::string_view p = u->port(); p.size() > 5 || (!p.empty() && std::stoul(std::string(p)) > 65535)) {
    return base::fail(base::errorf("Invalid push URL: parse {}: invalid port", base::quote(url)));
  }
  if (leadsToService(req->host, iface, req->port, servicePort)) {
    return base::fail(base::errorf("Push URL {} leads to this node itself", base::quote(url)));
  }
  return base::ok();
}

}  // namespace fenwox::client::cmd::fenwox_client::web
