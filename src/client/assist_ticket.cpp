/*
 * Tickets are found by scanning a path backwards, and verifyAssistTicket parses the URL first so
 * that just its path is searched. The dialer from assistDialer decides after connecting: it writes
 * the socket's local end as text, and reachesInternalService compares that with the peer's address
 * and port. No state is kept between calls beyond the port and timeout the dialer captures.
 */
#include "client/assist_ticket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/format.h"

namespace fenwox::client {

namespace {

constexpr std::string_view kAssist = "/assist/";

bool isTicketDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The address part of "ip:port" or "[ip]:port", and the port.
bool splitAddr(std::string_view hostport, std::string& ip, uint16_t& port) {
  // The last colon is the split, since an IPv6 address has colons of its own: "[::1]:8081" gives
  // "[::1]" and 8081.
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = hostport.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long p = 0;
  try {
    p = std::stoul(std::string(hostport.substr(colon + 1)));
  } catch (...) {
    return false;
  }
  // Without this check the cast would wrap, turning 65536 into port 0.
  if (p > 65535) return false;
  ip = std::string(host);
  port = static_cast<uint16_t>(p);
  return true;
}

// An IPv4-mapped IPv6 address as its IPv4 form; others unchanged.
std::string unmapped(const std::string& ip) {
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) return ip.substr(7);
  return ip;
}

bool isLoopbackOrUnspecified(const std::string& ip) {
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    uint32_t v = ntohl(a4.s_addr);
    return (v >> 24) == 127 || v == 0;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6);
  return false;
}

}  // namespace

std::optional<std::string> findAssistTicket(std::string_view path) {
  // The greedy ".*" of the pattern settles on the last position that works.
  for (size_t at = path.rfind(kAssist); at != std::string_view::npos; at = at == 0 ? std::string_view::npos : path.rfind(kAssist, at - 1)) {
    // The loop's step ends at position 0 explicitly, because at - 1 would wrap to npos and find
    // the same match again forever.
    size_t start = at + kAssist.size();
    size_t end = start;
    while (end < path.size() && isTicketDigit(path[end])) ++end;
    // Integer division drops an odd last digit: three digits in "/assist/abc" make one pair, "ab".
    size_t pairs = (end - start) / 2;
    if (pairs > 0) return std::string(path.substr(start, pairs * 2));
  }
  return std::nullopt;
}

base::Result<std::string> verifyAssistTicket(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return base::fail(base::errorf("parse {}: {}", base::quote(text), u.error().message()));
  if (u->scheme() != "http" || !u->has_authority() || u->host().empty()) {
    return base::fail(base::errorf("assist ticket must be an http URL: {}", text));
  }
  if (!findAssistTicket(u->path())) {
    return base::fail(base::errorf("assist ticket didn't match name convention: {}", text));
  }
  return std::string(text);
}

bool reachesInternalService(std::string_view local, std::string_view peer, uint16_t internalPort) {
  std::string localIp, peerIp;
  uint16_t localPort = 0, peerPort = 0;
  if (!splitAddr(peer, peerIp, peerPort) || !splitAddr(local, localIp, localPort)) return true;  // unknown: refuse
  if (internalPort == 0 || peerPort != internalPort) return false;
  peerIp = unmapped(peerIp);
  // Both ends are unmapped, so an IPv4 address equals its IPv4-mapped form.
  return isLoopbackOrUnspecified(peerIp) || peerIp == unmapped(localIp);
}

Dialer assistDialer(uint16_t internalPort, std::chrono::nanoseconds connectTimeout) {
  return [internalPort, connectTimeout](const std::string& host, uint16_t port,
                                        const base::Context& ctx) -> base::Result<std::shared_ptr<net::Conn>> {
    auto conn = net::dialTCP(host, port, connectTimeout, ctx);
    if (!conn) return conn;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    char ip[INET6_ADDRSTRLEN] = {};
    // Stays empty if getsockname fails; splitAddr then finds no colon and the connection is
    // refused.
    std::string local;
    if (::getsockname((*conn)->fd(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      if (sa.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
        inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
        local = fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        local = fmt::format("{}:{}", ip, ntohs(a->sin_port));
      }
    }
    // Checked on the live connection, because a host name doesn't tell which address it resolves
    // to.
    if (reachesInternalService(local, (*conn)->remoteAddr(), internalPort)) {
      (void)(*conn)->abort();
      return base::fail(base::errorf("assistive download refused: {}:{} is this node's internal service", host, port));
    }
    return conn;
  };
}

}  // namespace fenwox::client
