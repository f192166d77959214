/*
 * The ticket search, the URL check and the address rule are tested as tables of plain strings,
 * with the input printed when a case fails. The dialer is then tried against two running servers,
 * the port of one standing for the internal service, so the addresses come from real sockets.
 */
#include "client/assist_ticket.h"

#include <gtest/gtest.h>

#include "net/test_util.h"

namespace fenwox::client {
namespace {

TEST(AssistTicketTest, FindsTheTicketAnywhereInThePath) {
  struct Case {
    std::string path;
    std::optional<std::string> ticket;
  };
  // The expected value is an optional, so std::nullopt demands that no ticket is found, which
  // differs from an empty one.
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

TEST(AssistTicketTest, OnlyHttpUrlsWithATicket) {
  EXPECT_EQ(*verifyAssistTicket("http://10.0.0.2:8082/1a2b3c4d/assist/00000000"),
            "http://10.0.0.2:8082/1a2b3c4d/assist/00000000");
  struct Case {
    std::string text;
    std::string error;
  };
  // The first three carry a well-formed ticket and fail on scheme or host, which is tested before
  // the path. The last two pass that test and fail on the ticket; in the final one it sits in the
  // query, which isn't part of the path.
  const Case cases[] = {
      {"https://h/x/assist/00", "assist ticket must be an http URL: https://h/x/assist/00"},
      {"file:///etc/assist/00", "assist ticket must be an http URL: file:///etc/assist/00"},
      {"http:///x/assist/00", "assist ticket must be an http URL: http:///x/assist/00"},
      {"http://h/x/help/00", "assist ticket didn't match name convention: http://h/x/help/00"},
      {"http://h/x?q=/assist/00", "assist ticket didn't match name convention: http://h/x?q=/assist/00"},
  };
  for (const auto& c : cases) {
    auto r = verifyAssistTicket(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A space isn't allowed in a URI, so parsing itself fails. Just the prefix is compared, as the
  // rest is the parser's own wording.
  auto bad = verifyAssistTicket("http://h/ x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse \"http://h/ x\": ")) << bad.error().message();
}

TEST(AssistTicketTest, ReachesInternalService) {
  struct Case {
    std::string local, peer;
    bool reaches;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:8081", true},
      {"127.0.0.1:5000", "127.0.0.2:8081", true},
      {"[::1]:5000", "[::1]:8081", true},
      {"[::ffff:127.0.0.1]:5000", "[::ffff:127.0.0.1]:8081", true},
      {"10.0.0.5:5000", "10.0.0.5:8081", true},  // this host under another address
      {"10.0.0.5:5000", "10.0.0.6:8081", false},
      {"127.0.0.1:5000", "127.0.0.1:8082", false},
      {"garbage", "127.0.0.1:8081", true},
  };
  for (const auto& c : cases) EXPECT_EQ(reachesInternalService(c.local, c.peer, 8081), c.reaches) << c.peer;
  // Port 0 turns the check off even between two loopback ends.
  EXPECT_FALSE(reachesInternalService("127.0.0.1:5000", "127.0.0.1:8081", 0));
}

TEST(AssistTicketTest, DialerRefusesTheInternalServiceByAnyName) {
  auto internal = net::testing::startServer([](net::ResponseWriter&, net::Request&) {});
  auto other = net::testing::startServer([](net::ResponseWriter&, net::Request&) {});
  Dialer dial = assistDialer(internal->port(), std::chrono::seconds(5));
  // Both names lead to a loopback peer, and the error repeats the host as it was passed, not the
  // address reached.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto c = dial(host, internal->port(), base::Context());
    ASSERT_FALSE(c) << host;
    EXPECT_EQ(c.error().message(),
              fmt::format("assistive download refused: {}:{} is this node's internal service", host, internal->port()));
  }
  // The same address on another port is let through, so the port matters too; with port 0 even the
  // first server can be dialled.
  EXPECT_TRUE(dial("127.0.0.1", other->port(), base::Context()));
  EXPECT_TRUE(assistDialer(0, std::chrono::seconds(5))("127.0.0.1", internal->port(), base::Context()));
}

}  // namespace
}  // namespace fenwox::client
