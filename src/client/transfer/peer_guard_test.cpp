/*
 * Pins down which connections a peer may bring about, first as pure decisions and then on real
 * sockets. Three table tests feed address literals, URL prefixes and connection ends to `ipScope`,
 * `advertisedScope` and `refusalOf`, and compare the exact answers, wording included. The last
 * test starts servers and dials them through `guardedDialer`, to show that the same refusals hold
 * whatever name the dial used.
 */
#include "client/transfer/peer_guard.h"

#include <gtest/gtest.h>

#include "net/test_util.h"

namespace fenwox::client {
namespace {

using S = AddressScope;

TEST(PeerGuardTest, ScopesOfAddresses) {
  struct Case {
    std::string ip;
    std::optional<S> scope;
  };
  const Case cases[] = {
      {"127.0.0.1", S::thisHost},     {"127.255.0.9", S::thisHost},    {"0.0.0.0", S::thisHost},
      {"0.1.2.3", S::thisHost},       {"::1", S::thisHost},            {"[::1]", S::thisHost},
      {"::", S::thisHost},            {"::ffff:127.0.0.1", S::thisHost}, {"169.254.1.1", S::linkLocal},
      {"fe80::1", S::linkLocal},      {"febf::1", S::linkLocal},       {"10.1.2.3", S::privateNet},
      {"172.16.0.1", S::privateNet},  {"172.31.255.255", S::privateNet}, {"192.168.0.7", S::privateNet},
      {"100.64.0.1", S::privateNet},  {"fd00::5", S::privateNet},      {"fc00::5", S::privateNet},
      {"fec0::1", S::privateNet},     {"::ffff:10.0.0.1", S::privateNet}, {"172.32.0.1", S::global},
      {"172.15.0.1", S::global},      {"100.128.0.1", S::global},      {"8.8.8.8", S::global},
      {"2001:db8::1", S::global},     {"::2", S::global},              {"localhost", std::nullopt},
      {"example.com", std::nullopt},  {"", std::nullopt},              {"1.2.3", std::nullopt},
  };
  // The failing address is printed because one line checks the whole table.
  for (const auto& c : cases) EXPECT_EQ(ipScope(c.ip), c.scope) << c.ip;
}

// Here names do get a scope, unlike in `ipScope`: "localhost" counts as this host in any letter
// case, and another name, an empty prefix or unparsable text falls back to global.
TEST(PeerGuardTest, ScopeOfTheAdvertisedAddress) {
  struct Case {
    std::string prefix;
    S scope;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8082/", S::thisHost},   {"http://localhost:8082/", S::thisHost},
      {"http://LocalHost:8082/", S::thisHost},   {"http://[::1]:8082/", S::thisHost},
      {"http://192.168.1.5:8082/", S::privateNet}, {"http://[fd00::1]:8082/", S::privateNet},
      {"http://203.0.113.5:8082/", S::global},   {"http://node.example.org:8082/", S::global},
      {"", S::global},                           {"not a url", S::global},
  };
  for (const auto& c : cases) EXPECT_EQ(advertisedScope(c.prefix), c.scope) << c.prefix;
}

TEST(PeerGuardTest, RefusalOfAConnection) {
  const OwnPorts own{.internal = 8081, .external = 8082};
  struct Case {
    std::string local, peer;
    S nearest;
    std::optional<std::string> refusal;
  };
  const std::string internal = "is this node's internal service", external = "is this node's external service";
  // An end that cannot be parsed refuses the connection even when the other end is well formed;
  // port 99999 counts as such, being above 65535.
  const Case cases[] = {
      // The own ports on this host, by any of its addresses, whatever the policy allows.
      {"127.0.0.1:5000", "127.0.0.1:8081", S::thisHost, internal},
      {"127.0.0.1:5000", "127.0.0.2:8081", S::thisHost, internal},
      {"[::1]:5000", "[::1]:8081", S::thisHost, internal},
      {"[::ffff:127.0.0.1]:5000", "[::ffff:127.0.0.1]:8081", S::thisHost, internal},
      {"127.0.0.1:5000", "[::ffff:127.0.0.1]:8082", S::thisHost, external},
      {"10.0.0.5:5000", "10.0.0.5:8081", S::thisHost, internal},  // this host under another address
      {"[2001:db8::5]:5000", "[2001:db8::5]:8082", S::thisHost, external},
      {"203.0.113.5:5000", "203.0.113.5:8082", S::global, external},
      // Another node on this host, or the same ports elsewhere.
      {"127.0.0.1:5000", "127.0.0.1:9082", S::thisHost, std::nullopt},
      {"10.0.0.5:5000", "10.0.0.6:8081", S::thisHost, std::nullopt},
      {"10.0.0.5:5000", "10.0.0.6:8082", S::privateNet, std::nullopt},
      // Peers nearer than allowed.
      {"127.0.0.1:5000", "127.0.0.1:9082", S::linkLocal, "is a local address"},
      {"10.0.0.5:5000", "10.0.0.5:9082", S::privateNet, "is a local address"},
      {"10.0.0.5:5000", "169.254.3.3:9082", S::privateNet, "is a link-local address"},
      {"10.0.0.5:5000", "10.0.0.6:9082", S::global, "is a private address"},
      {"203.0.113.5:5000", "198.51.100.7:8082", S::global, std::nullopt},
      {"garbage", "127.0.0.1:8081", S::thisHost, "has an unknown address"},
      {"127.0.0.1:5000", "127.0.0.1:99999", S::thisHost, "has an unknown address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalOf(c.local, c.peer, {.own = own, .nearest = c.nearest}), c.refusal) << c.local << " -> " << c.peer;
  }
  // Port 0: no such service to protect.
  EXPECT_EQ(refusalOf("127.0.0.1:5000", "127.0.0.1:8081", {}), std::nullopt);
}

TEST(PeerGuardTest, DialerRefusesTheOwnServicesByAnyName) {
  // Declared before the servers, whose handlers hold a reference to it, so that it is destroyed
  // after them. Atomic because three servers share it.
  std::atomic<int> reached{0};
  auto count = [&](net::ResponseWriter&, net::Request&) { ++reached; };
  auto internal = net::testing::startServer(count);
  auto external = net::testing::startServer(count);
  auto neighbour = net::testing::startServer(count);
  const OwnPorts own{.internal = internal->port(), .external = external->port()};
  // `nearest` keeps its default, thisHost, so only the own ports can cause a refusal here.
  net::Dialer dial = guardedDialer("fetch", {.own = own}, std::chrono::seconds(5));
  // The expected message repeats the host as it was passed to the dialer, so "localhost" stays
  // "localhost" although the decision rests on the socket's address.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (const auto& [port, what] :
         {std::pair{internal->port(), "internal"}, std::pair{external->port(), "external"}}) {
      auto c = dial(host, port, base::Context());
      ASSERT_FALSE(c) << host;
      EXPECT_EQ(c.error().message(), fmt::format("fetch refused: {}:{} is this node's {} service", host, port, what));
    }
  }
  // Same address as the refused servers but a port outside `own`, which shows that the port made
  // the difference.
  EXPECT_TRUE(dial("127.0.0.1", neighbour->port(), base::Context())) << "another node on this host";
  // The neighbour that was just reachable is now refused by its scope alone, since its port is
  // still not one of the node's own.
  auto strict = guardedDialer("fetch", {.own = own, .nearest = S::global}, std::chrono::seconds(5));
  auto c = strict("127.0.0.1", neighbour->port(), base::Context());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), fmt::format("fetch refused: 127.0.0.1:{} is a local address", neighbour->port()));
  // Relies on nothing listening on port 1. The connection fails before there is a socket to judge,
  // so the message has no "fetch refused" prefix.
  auto down = dial("127.0.0.1", 1, base::Context());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("dial tcp 127.0.0.1:1: ")) << "dial errors pass unchanged";
  // No handler ran for any of the dials; the permitted ones count nothing either, as the test
  // sends no request on them.
  EXPECT_EQ(reached.load(), 0);
}

}  // namespace
}  // namespace fenwox::client
