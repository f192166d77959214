/*
 * Checks path cleaning, route choice, registration and the redirect page. cleanPath is called
 * directly; routing and redirects go through a real server with raw requests, so that status lines
 * and Location values are compared as sent. The route table's cases share one connection, so each
 * answer must be read before the next request is sent.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include "net/client.h"
#include "net/reply.h"
#include "net/test_util.h"

namespace fenwox::net {
namespace {

using testing::RawClient;
using testing::startServer;

TEST(Router, CleanPath) {
  struct Case {
    std::string in, out;
  };
  // Covers the edges: empty input, a missing leading slash, ".." above the root, and "/./", which
  // must give one slash and not two.
  std::vector<Case> cases = {
      {"", "/"},           {"/", "/"},           {"/a/b", "/a/b"},         {"/a/b/", "/a/b/"},
      {"//x", "/x"},       {"/a/../b", "/b"},    {"/a/./b", "/a/b"},       {"/../a", "/a"},
      {"a/b", "/a/b"},     {"/a/b/..", "/a"},    {"/a/b/../", "/a/"},      {"/a//b//", "/a/b/"},
      {"/./", "/"},        {"/a/b/../c/", "/a/c/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// The route table semantics, through a real server.
TEST(Router, RouteTable) {
  auto router = std::make_shared<Router>();
  for (std::string p : {"/", "/account/", "/account/special", "/motd", "/js/", "/ui/", "/file/", "/tree/"}) {
    // The body names the chosen pattern and the path the handler saw, so one comparison checks
    // both routing and decoding. The pattern is captured by value because the handler outlives the
    // loop variable.
    router->handle(p, [p](ResponseWriter& w, Request& r) { (void)base::writeString(w, p + " " + r.path); });
  }
  auto srv = startServer(Router::handler(router));
  struct Case {
    std::string target;
    int status;
    // The whole body for a 200, the Location value for a redirect.
    std::string bodyOrLocation;
  };
  // For "/js/./x/../app.js" the "." is dropped and ".." removes "x", leaving "/js/app.js"; "/x/.."
  // is left with no elements and becomes "/".
  std::vector<Case> cases = {
      {"/", 200, "/ /"},
      {"/nothing/here", 200, "/ /nothing/here"},  // "/" answers every unmatched path
      {"/account/42", 200, "/account/ /account/42"},
      {"/account/special", 200, "/account/special /account/special"},  // longest match wins
      {"/account/special/x", 200, "/account/ /account/special/x"},      // exact pattern: no subtree
      {"/motd", 200, "/motd /motd"},
      {"/motd/", 200, "/ /motd/"},
      {"/account", 301, "/account/"},          // subtree without its slash
      {"/tree?x=1", 301, "/tree/?x=1"},        // query kept
      {"/a/../motd", 301, "/motd"},            // unclean paths
      {"//js/app.js", 301, "/js/app.js"},
      {"/js/./x/../app.js?v=2", 301, "/js/app.js?v=2"},
      {"/file/ab%20cd", 200, "/file/ /file/ab cd"},
      {"/x/..", 301, "/"},
  };
  RawClient c(srv->port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    // An assertion, since without a sent request there is no answer to read.
    ASSERT_TRUE(c.send("GET " + tc.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto [head, body] = c.readAnswer();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(head.rfind(fmt::format("HTTP/1.1 {} ", tc.status), 0), 0u) << head;
    if (tc.status == 200) {
      EXPECT_EQ(body, tc.bodyOrLocation);
    } else {
      // The line break is part of the search, so that "/motd" does not also accept "/motd/".
      EXPECT_NE(head.find("Location: " + tc.bodyOrLocation + "\r\n"), std::string::npos) << head;
    }
  }
}

TEST(Router, NoMatchIs404AndDoubleRegistrationIsAFault) {
  auto router = std::make_shared<Router>();
  // No "/" is registered here, as it would answer every unmatched path and hide the 404.
  router->handle("/only", [](ResponseWriter& w, Request&) { (void)base::writeString(w, "only"); });
  // The fault comes before the table changes, and unwinding releases the lock, so the calls to
  // match below can take it.
  EXPECT_THROW(router->handle("/only", [](ResponseWriter&, Request&) {}), base::Fault);
  EXPECT_EQ(router->match("/only"), "/only");
  EXPECT_EQ(router->match("/other"), "");
  auto srv = startServer(Router::handler(router));
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto [head, body] = c.readAnswer();
  EXPECT_EQ(head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(body, "404 page not found\n");
}

// A GET of a redirect gets a short page whose link is the escaped target.
TEST(Redirect, BodyNamesTheEscapedTarget) {
  // The target starts with "/", so redirect takes it as it is, without cleaning; its query holds
  // the five characters that HTML must escape.
  auto srv = startServer([](ResponseWriter& w, Request& r) { redirect(w, r, "/next?a=<b>&c='d\"", 302); });
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto [head, body] = c.readAnswer();
  EXPECT_EQ(head.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
  // The link text "Found" is the reason phrase statusText gives for 302.
  EXPECT_EQ(body, "<a href=\"/next?a=&lt;b&gt;&amp;c=&#39;d&#34;\">Found</a>.\n\n");
}

}  // namespace
}  // namespace fenwox::net
