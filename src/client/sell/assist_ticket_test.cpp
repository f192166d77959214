/*
 * Checks the ticket search, the ticket URL check and the dialer's choice of peers against tables
 * of cases. The first two tests work on text alone. The third starts three servers, registers two
 * of their ports as the node's own and dials under different advertised prefixes, so that the same
 * neighbour is reached or refused by the prefix alone.
 */
#include "client/sell/assist_ticket.h"

#include <gtest/gtest.h>

#include "net/test_util.h"

namespace fenwox::client {
namespace {

TEST(AssistTicketTest, FindsTheTicketAnywhereInThePath) {
  struct Case {
    std::string path;
    std::optional<std::string> ticket;
  };
  // In "/x/assist/0f/assist/zz" the search tries the later "/assist/" first, finds no digit in
  // "zz" and steps back to "0f". In "/1a2b3c4d/assist/00000001/more" the digits end at the slash,
  // and what follows doesn't matter.
  const Case cases[] = {
      {"/1a2b3c4d/assist/00000000", "00000000"},
      {"/1a2b3c4d/assist/00000001/more", "00000001"},
      {"/assist/abc", "ab"},        // pairs only
      {"/assist/a", std::nullopt},  // no whole pair
      {"/assist/", std::nullopt},
      {"/assist/AB", std::nullopt},  // lower case only
      {"/x/assist/zz/assist/0f", "0f"},
      {"/x/assist/0f/assist/zz", "0f"},  // the last one that works
      {"/1a2b3c4d", std::nullopt},
      {"prefix/assist/beef", "beef"},
  };
  for (const auto& c : cases) EXPECT_EQ(findAssistTicket(c.path), c.ticket) << c.path;
}

// Only the shape of the ticket URLs a receiver hands out: its endpoint URL
// ("http://host:port/" + key) + "/assist/" + ticket.
TEST(AssistTicketTest, OnlyUrlsOfTheTicketShape) {
  // Covers host names, IPv4 and bracketed IPv6 addresses, with and without a port; the shortest
  // ticket is one pair, and the accepted text must come back unchanged.
  for (std::string honest : {"http://10.0.0.2:8082/1a2b3c4d/assist/00000000",
                             "http://127.0.0.1:8082/abcd0123/assist/00000001",
                             "http://[::1]:9/1a2b3c4d/assist/00000001",
                             "http://node.example.org:8082/deadbeef/assist/00000000",
                             "http://203.0.113.5/1a2b3c4d/assist/00000000", "http://h/1a2b3c4d/assist/0f"}) {
    auto r = verifyAssistTicket(honest);
    ASSERT_TRUE(r) << honest << ": " << r.error().message();
    EXPECT_EQ(*r, honest);
  }
  const std::string http = "assist ticket must be an http URL: ";
  const std::string hostPort = "assist ticket must name only a host and a port: ";
  const std::string shape = "assist ticket didn't match name convention: ";
  struct Case {
    std::string text;
    std::string error;
  };
  // The key needs 8 digits: 1a2b3c4 has 7 and 1a2b3c4d0 has 9. The ticket needs whole pairs, so
  // 000 is refused here although findAssistTicket would take its first 00. %30%30 unescapes to 00
  // and is refused all the same, as is a bare ? with an empty query. Port 65536 is one above the
  // largest 16-bit port.
  const Case cases[] = {
      {"https://h/1a2b3c4d/assist/00", http},
      {"file:///etc/assist/00", http},
      {"http:///1a2b3c4d/assist/00", http},
      {"http:/1a2b3c4d/assist/00", http},
      {"HTTP://h/1a2b3c4d/assist/00", http},
      {"http://user@h/1a2b3c4d/assist/00", hostPort},
      {"http://user:pw@h:8082/1a2b3c4d/assist/00", hostPort},
      {"http://@h/1a2b3c4d/assist/00", hostPort},
      {"http://h:/1a2b3c4d/assist/00", hostPort},
      {"http://h:0/1a2b3c4d/assist/00", hostPort},
      {"http://h:65536/1a2b3c4d/assist/00", hostPort},
      {"http://%6c%6fcalhost:8082/1a2b3c4d/assist/00", hostPort},
      {"http://[v1.x]:8082/1a2b3c4d/assist/00", hostPort},
      // The path of a node's UI, with the action in its query (a neighbour's mandate).
      {"http://127.0.0.1:8081/ui/assist/00?action=permit&mandate=1", shape},
      {"http://h/1a2b3c4d/assist/00?", shape},
      {"http://h/1a2b3c4d/assist/00?x=1", shape},
      {"http://h/1a2b3c4d/assist/00#f", shape},
      {"http://h/x/help/00", shape},
      {"http://h/x/assist/00", shape},
      {"http://h/x?q=/assist/00", shape},
      {"http://h/1a2b3c4d/assist/", shape},
      {"http://h/1a2b3c4d/assist/0", shape},
      {"http://h/1a2b3c4d/assist/000", shape},
      {"http://h/1a2b3c4d/assist/AB", shape},
      {"http://h/1A2B3C4D/assist/00", shape},
      {"http://h/1a2b3c4/assist/00", shape},
      {"http://h/1a2b3c4d0/assist/00", shape},
      {"http://h/1a2b3c4d/assist/00/more", shape},
      {"http://h/1a2b3c4d/assist/00/", shape},
      {"http://h/p/1a2b3c4d/assist/00", shape},
      {"http://h//1a2b3c4d/assist/00", shape},
      {"http://h/1a2b3c4d/assist/%30%30", shape},
      {"http://h/1a2b3c4d/x/../assist/00", shape},
  };
  for (const auto& c : cases) {
    auto r = verifyAssistTicket(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error + c.text);
  }
  // The space fails in the URL parser, before the ticket rules; only the start of the message is
  // compared, as the rest is the parser's own wording.
  auto bad = verifyAssistTicket("http://h/ x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse \"http://h/ x\": ")) << bad.error().message();
}

// Where an assistive download may go depends on the address the node
// advertises: every peer but the own ports when it is local (a demo, the
// tests: every node on 127.0.0.1), none on this host otherwise.
TEST(AssistTicketTest, DialerFollowsTheAdvertisedAddress) {
  std::atomic<int> reached{0};
  // One handler counts for all three servers, so a request to any of them would show.
  auto count = [&](net::ResponseWriter&, net::Request&) { ++reached; };
  auto internal = net::testing::startServer(count);
  auto external = net::testing::startServer(count);
  auto neighbour = net::testing::startServer(count);
  receiveman::ReceiveManager rm;
  // The own ports come from these two calls and stay fixed, while the cases vary the prefix.
  rm.SetInternalPort(internal->port());
  rm.SetExternalPort(external->port());
  struct Case {
    std::string prefix, host;
    uint16_t port;
    std::string refusal;  // empty: reached
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(external->port()) + "/";
  // Own ports stay refused even under the local prefix that admits the neighbour at the same
  // address. The last case breaks two rules, with a local peer and an own port, and expects the
  // port's message: that refusal takes precedence.
  const Case cases[] = {
      {own, "127.0.0.1", neighbour->port(), ""},
      {own, "localhost", neighbour->port(), ""},
      {own, "127.0.0.1", internal->port(), "is this node's internal service"},
      {own, "localhost", external->port(), "is this node's external service"},
      {"http://192.168.1.5:8082/", "127.0.0.1", neighbour->port(), "is a local address"},
      {"http://203.0.113.5:8082/", "127.0.0.1", neighbour->port(), "is a local address"},
      {"http://node.example.org:8082/", "localhost", neighbour->port(), "is a local address"},
      {"http://203.0.113.5:8082/", "127.0.0.1", internal->port(), "is this node's internal service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.host);
    // Must precede assistPeerPolicy, which reads the prefix when it is called.
    rm.SetUrlPrefix(c.prefix);
    auto conn = assistDialer(assistPeerPolicy(rm), std::chrono::seconds(5))(c.host, c.port, base::Context());
    if (c.refusal.empty()) {
      EXPECT_TRUE(conn) << conn.error().message();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), fmt::format("assistive download refused: {}:{} {}", c.host, c.port, c.refusal));
    }
  }
  // The cases open connections but send no request, so the count stays 0 even where the dial
  // succeeds.
  EXPECT_EQ(reached.load(), 0);
}

}  // namespace
}  // namespace fenwox::client
