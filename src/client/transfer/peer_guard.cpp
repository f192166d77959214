/*
 * Sorts addresses by how near they are and turns away connections that reach nearer than a policy
 * admits. The dialer connects first and then judges the live connection's two addresses, so a host
 * name counts by the address it really led to. Addresses pass through one binary form before they
 * are compared or classed. Advertised URLs get the same classes from their text alone, with no
 * name lookup.
 */
#include "client/transfer/peer_guard.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace fenwox::client {

namespace {

// Text without the brackets of an IPv6 literal.
std::string_view unbracketed(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') return ip.substr(1, ip.size() - 2);
  return ip;
}

AddressScope v4Scope(uint32_t v) {
  const uint32_t a = v >> 24, b = (v >> 16) & 0xff;
  if (a == 127 || a == 0) return AddressScope::thisHost;
  if (a == 169 && b == 254) return AddressScope::linkLocal;
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) || (a == 100 && (b & 0xc0) == 64)) {
    return AddressScope::privateNet;
  }
  return AddressScope::global;
}

// The connection's address as the binary form that inet_pton gives, with an
// IPv4-mapped IPv6 address as its IPv4 form: two spellings of one address
// compare equal.
struct Ip {
  bool v4 = false;
  // An IPv4 address fills the first four bytes and the rest stay zero, which the defaulted
  // comparison relies on.
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Ip&) const = default;
};

std::optional<Ip> parseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(unbracketed(text));
  Ip ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &a6.s6_addr[12], 4);
    return ip;
  }
  std::memcpy(ip.bytes.data(), &a6, 16);
  return ip;
}

AddressScope scopeOf(const Ip& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) return v4Scope((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
  if (zeroHead && (b[15] == 0 || b[15] == 1)) return AddressScope::thisHost;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressScope::linkLocal;
  // Covers fc00::/7 (0xfd & 0xfe is 0xfc) and fec0::/10, whose second byte runs from 0xc0 up.
  if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)) return AddressScope::privateNet;
  return AddressScope::global;
}

// "ip:port" or "[ip]:port" split at the last colon.
bool splitAddr(std::string_view hostport, Ip& ip, uint16_t& port) {
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto parsed = parseIp(hostport.substr(0, colon));
  std::string_view digits = hostport.substr(colon + 1);
  // Five digits at most keep p below 100000, so the sum cannot overflow before the range check.
  // The outputs are written only after every check has passed.
  if (!parsed || digits.empty() || digits.size() > 5) return false;
  unsigned long p = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535) return false;
  ip = *parsed;
  port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

std::optional<AddressScope> ipScope(std::string_view ip) {
  auto parsed = parseIp(ip);
  if (!parsed) return std::nullopt;
  return scopeOf(*parsed);
}

AddressScope advertisedScope(std::string_view urlPrefix) {
  auto u = boost::urls::parse_uri(urlPrefix);
  // Text that does not parse, like any host name other than localhost, counts as global.
  if (!u) return AddressScope::global;
  std::string host = u->host_address();
  if (auto s = ipScope(host)) return *s;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "localhost.") return AddressScope::thisHost;
  return AddressScope::global;
}

std::optional<std::string> refusalOf(std::string_view local, std::string_view peer, const PeerPolicy& policy) {
  Ip localIp, peerIp;
  uint16_t localPort = 0, peerPort = 0;
  if (!splitAddr(peer, peerIp, peerPort) || !splitAddr(local, localIp, localPort)) return "has an unknown address";
  AddressScope scope = peerIp == localIp ? AddressScope::thisHost : scopeOf(peerIp);
  // Tested before the policy's nearest scope, so the node's own services are refused even where
  // local addresses are admitted.
  if (scope == AddressScope::thisHost && peerPort != 0) {
    if (peerPort == policy.own.internal) return "is this node's internal service";
    if (peerPort == policy.own.external) return "is this node's external service";
  }
  // Needs the enum's values to rise from near to far: with nearest at privateNet, a link-local
  // peer goes on to the switch and is refused.
  if (scope >= policy.nearest) return std::nullopt;
  switch (scope) {
    case AddressScope::thisHost: return "is a local address";
    case AddressScope::linkLocal: return "is a link-local address";
    case AddressScope::privateNet: return "is a private address";
    case AddressScope::global: break;
  }
  return std::nullopt;
}

net::Dialer guardedDialer(std::string purpose, PeerPolicy policy, std::chrono::nanoseconds connectTimeout) {
  return [purpose = std::move(purpose), policy, connectTimeout](const std::string& host, uint16_t port,
                                                                  const base::Context& ctx)
             -> base::Result<std::shared_ptr<net::Conn>> {
    auto conn = net::dialTCP(host, port, connectTimeout, ctx);
    if (!conn) return conn;
    // Runs before the caller gets the connection, so a refused peer receives none of the caller's
    // data.
    if (auto why = refusalOf((*conn)->localAddr(), (*conn)->remoteAddr(), policy)) {
      (void)(*conn)->abort();
      // Brackets keep an IPv6 host apart from the port: ::1 and 80 give [::1]:80.
      std::string target = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                               : fmt::format("{}:{}", host, port);
      return base::fail(base::errorf("{} refused: {} {}", purpose, target, *why));
    }
    return conn;
  };
}

}  // namespace fenwox::client
