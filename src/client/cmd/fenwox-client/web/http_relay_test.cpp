/*
 * Puts an HttpRelay on a loopback server of its own and sends it real requests, while a
 * ScriptedMarket behind it gives prepared answers and records what it was asked. A cache hit and a
 * miss look alike to the caller, so the tests tell them apart by counting the requests the market
 * saw. The fixture's relay maps "/" to the market's root and caches for 30 s; a test that needs
 * another mapping calls start again, which also begins with an empty cache. The last tests cover
 * filters, concurrent callers and the bounds on request bodies.
 */
#include "client/cmd/fenwox-client/web/http_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/protocol/scripted_market.h"
#include "common/protocol/service.h"
#include "net/test_util.h"
#include "testing/loopback_listener.h"

namespace fenwox::client::cmd::fenwox_client::web {
namespace {

using namespace std::chrono_literals;
using common::protocol::testing::ScriptedMarket;

// A relay on a server of its own, in front of a scripted market.
class RelayTest : public ::testing::Test {
 protected:
  // The market's URL ends in a slash and the relay appends what follows "/", so /motd is fetched
  // from the market's /motd.
  void SetUp() override { start("/", market_.url()); }

  // May be called again within a test: the old server is taken down before relay_ is replaced, and
  // the new handler keeps its own reference to the new relay.
  void start(std::string local, std::string remote) {
    server_.reset();
    relay_ = std::make_shared<HttpRelay>(std::move(local), std::move(remote), newRelayClient());
    // Set before the server starts, because the relay reads its duration without a lock once it
    // serves.
    relay_->CacheFor(30s);
    server_ = net::testing::startServer([relay = relay_](net::ResponseWriter& w, net::Request& r) { relay->ServeHTTP(w, r); });
  }

  // Without `accept` no Accept header is set here. The answer's body is still unread, for body()
  // to fetch.
  net::ClientResult get(const std::string& target, const std::string& accept = "") {
    auto req = net::makeRequest("GET", net::testing::urlOf(*server_, target));
    EXPECT_TRUE(req);
    if (!accept.empty()) req->header.set("Accept", accept);
    return client_.Do(std::move(*req));
  }
  // Reads the answer to its end, so call it once per answer. A read that breaks off gives
  // "<error>", which cannot be taken for an empty page.
  std::string body(net::ClientResult& r) { return r.hasResponse() ? base::readAll(*r->body).value_or("<error>") : ""; }
  // The path is the decoded one: a request sent as /tx/a%20b counts under "/tx/a b".
  size_t upstream(std::string_view path) { return market_.seen(path).size(); }

  // Declared first and so destroyed last: the client, the server and the relay are gone before the
  // market they lead to.
  ScriptedMarket market_;
  std::shared_ptr<HttpRelay> relay_;
  std::unique_ptr<net::Server> server_;
  net::Client client_{net::Transport::make()};
};

TEST_F(RelayTest, RepeatedGetsWithinTheDurationAskOnce) {
  market_.on("/motd", ScriptedMarket::reply(200, "<p>hello</p>", {{"X-Market", "1"}, {"Set-Cookie", "a=b"}}));
  for (int i = 0; i < 2; ++i) {
    // Both rounds send the same Accept value, since another one would be another cache key.
    auto r = get("/motd", "text/html");
    ASSERT_TRUE(r) << r.err();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body(r), "<p>hello</p>");
    EXPECT_FALSE(r->header.has("X-Market")) << "no upstream header is passed on";
    EXPECT_FALSE(r->header.has("Set-Cookie"));
    EXPECT_EQ(r->header.get("Content-Type"), "text/html; charset=utf-8") << "derived from the bytes";
  }
  EXPECT_EQ(upstream("/motd"), 1u);
  auto seen = market_.seen("/motd");
  EXPECT_EQ(seen[0].header.get("Accept"), "text/html");
  EXPECT_EQ(seen[0].header.get("User-Agent"), common::protocol::userAgent());

  // The entry is far younger than 30 s, so only the emptied slot can explain the market's second
  // request.
  relay_->InvalidateCache();
  ASSERT_TRUE(get("/motd", "text/html"));
  EXPECT_EQ(upstream("/motd"), 2u);
}

TEST_F(RelayTest, AHeadAnswerIsNotCached) {
  market_.on("/motd", ScriptedMarket::reply(200, "news"));
  auto req = net::makeRequest("HEAD", net::testing::urlOf(*server_, "/motd"));
  ASSERT_TRUE(req);
  auto head = client_.Do(std::move(*req));
  ASSERT_TRUE(head) << head.err();
  EXPECT_EQ(head->status, 200);
  (void)body(head);
  auto get1 = get("/motd");
  ASSERT_TRUE(get1);
  EXPECT_EQ(body(get1), "news") << "a GET after a HEAD gets the page, not the empty HEAD answer";
  // One request for the HEAD and one for the GET. The key holds no method, so a stored HEAD answer
  // would have been found by this GET.
  EXPECT_EQ(upstream("/motd"), 2u);
  ASSERT_TRUE(get("/motd"));
  EXPECT_EQ(upstream("/motd"), 2u) << "the GET's answer is cached";
}

TEST_F(RelayTest, AnEntryExpires) {
  // The server is up but has had no request yet, so the duration still changes before serving.
  relay_->CacheFor(150ms);
  market_.on("/motd", ScriptedMarket::reply(200, "m"));
  ASSERT_TRUE(get("/motd"));
  ASSERT_TRUE(get("/motd"));
  EXPECT_EQ(upstream("/motd"), 1u);
  // 200 ms exceeds the 150 ms by itself, however quickly the first two requests went, as an
  // entry's age runs from when its request was sent.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(get("/motd"));
  EXPECT_EQ(upstream("/motd"), 2u);
}

TEST_F(RelayTest, OneSlotKeyedByURLAndAccept) {
  market_.on("/bid/x", ScriptedMarket::reply(200, "x"));
  market_.on("/bid/y", ScriptedMarket::reply(200, "y"));
  // With one slot, y pushes x out, so the third request misses again: the market sees x twice and
  // y once.
  for (const char* t : {"/bid/x", "/bid/y", "/bid/x"}) {
    auto r = get(t);
    ASSERT_TRUE(r);
    // Cuts off the five characters of "/bid/", leaving the letter the market answers with.
    EXPECT_EQ(body(r), std::string(t).substr(5));
  }
  EXPECT_EQ(upstream("/bid/x"), 2u);
  EXPECT_EQ(upstream("/bid/y"), 1u);

  // The slot holds /bid/x under an empty Accept value at this point, so the URL matches and only
  // the Accept part of the key differs.
  ASSERT_TRUE(get("/bid/x", "application/json"));
  EXPECT_EQ(upstream("/bid/x"), 3u) << "another Accept value is a miss";
  auto seen = market_.seen("/bid/x");
  EXPECT_TRUE(seen[0].header.has("Accept")) << "Accept is set even when empty";
  EXPECT_EQ(seen[0].header.get("Accept"), "");
}

TEST_F(RelayTest, TheQueryIsDroppedAndThePathKeptAsSent) {
  market_.on("/tx/1", ScriptedMarket::reply(200, "t1"));
  market_.on("/tx/a b", ScriptedMarket::reply(200, "ab"));
  auto r = get("/tx/1?foo=bar#frag");
  ASSERT_TRUE(r);
  EXPECT_EQ(body(r), "t1");
  ASSERT_EQ(upstream("/tx/1"), 1u);
  // The target as the market received it: neither the query nor the fragment is in it.
  EXPECT_EQ(market_.seen("/tx/1")[0].target, "/tx/1");
  ASSERT_TRUE(get("/tx/1?other=1"));
  EXPECT_EQ(upstream("/tx/1"), 1u) << "the query is not part of the key";

  auto escaped = get("/tx/a%20b");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(body(escaped), "ab");
  // Looked up by its decoded path, yet the recorded target still has the %20: the relay forwards
  // the path without rewriting its escapes.
  EXPECT_EQ(market_.seen("/tx/a b")[0].target, "/tx/a%20b");
  market_.on("/tx/x?y", ScriptedMarket::reply(200, "xy"));
  // Sent on as a bare "?", it would split the target into path /tx/x and query y, and the script
  // for "/tx/x?y" would not match.
  auto q = get("/tx/x%3Fy");
  ASSERT_TRUE(q);
  EXPECT_EQ(body(q), "xy") << "an escaped ? stays part of the path";
}

TEST_F(RelayTest, OtherStatusesPassThroughUncached) {
  market_.on("/account/nobody", ScriptedMarket::reply(404, "no such account"));
  for (int i = 0; i < 2; ++i) {
    auto r = get("/account/nobody");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(body(r), "no such account");
  }
  EXPECT_EQ(upstream("/account/nobody"), 2u);

  // A failure leaves the previous entry in place.
  market_.on("/motd", ScriptedMarket::reply(200, "first"));
  ASSERT_TRUE(get("/motd"));
  market_.on("/motd", ScriptedMarket::reply(500, "broken"));
  auto cached = get("/motd");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 200);
  EXPECT_EQ(body(cached), "first");

  // The relay's client refuses redirects, which makes this a failed exchange and so a 502, not a
  // status passed through.
  market_.on("/deposit/d", ScriptedMarket::reply(302, "", {{"Location", "/elsewhere"}}));
  auto moved = get("/deposit/d");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 502) << "a redirect is not followed";
  EXPECT_NE(body(moved).find("Redirect encountered"), std::string::npos);
  EXPECT_EQ(upstream("/elsewhere"), 0u);
}

TEST_F(RelayTest, UnreachableMarketAnswers502) {
  uint16_t port;
  {
    // A market that has come and gone leaves a port that nothing listens on.
    ScriptedMarket gone;
    port = gone.port();
  }
  start("/", "http://127.0.0.1:" + std::to_string(port) + "/");
  auto r = get("/account/abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  std::string text = body(r);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(r->header.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(RelayTest, AMarketThatNeverAnswersTimesOut) {
  // The kernel accepts connections on a listening socket nobody serves.
  fenwox::testing::LoopbackListener silent(16);
  start("/", silent.url());
  auto t0 = std::chrono::steady_clock::now();
  auto r = get("/motd");
  auto took = std::chrono::steady_clock::now() - t0;
  // Closed only after the answer is in: ending the connection earlier could give an error other
  // than the time-out.
  silent.close();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(body(r).find("timeout"), std::string::npos);
  // The relay's client waits 10 s for response headers. At least 9 s shows that this limit ended
  // the request and not a refused connection; 30 s leaves room for a slow machine.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 30s);
}

TEST_F(RelayTest, PathOutsideThePrefixAndFilters) {
  // The whole path is the prefix here, so nothing is appended and /myaccount maps to exactly
  // /account/me.
  start("/myaccount", market_.url() + "account/me");
  relay_->WithFilterFunc([](std::string data) -> base::Result<std::string> { return "[" + data + "]"; });
  auto outside = get("/other");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 400);
  EXPECT_EQ(body(outside), "Unknown path /other\n");

  market_.on("/account/me", ScriptedMarket::reply(200, "acct"));
  auto r = get("/myaccount");
  ASSERT_TRUE(r);
  EXPECT_EQ(body(r), "[acct]") << "identity, then the filter";
  ASSERT_TRUE(get("/myaccount"));
  EXPECT_EQ(upstream("/account/me"), 1u) << "the filtered answer is cached";

  // Without this the cached "[acct]" would be served and the new filter would not run, since the
  // slot holds filtered bytes.
  relay_->InvalidateCache();
  relay_->WithFilterFunc([](std::string) -> base::Result<std::string> { return base::fail(base::Error::make("no")); });
  auto failed = get("/myaccount");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(body(failed), "no\n");
  // compoundFilter: the first filter's error stops the chain.
  int calls = 0;
  auto chain = compoundFilter(filterFunc([](std::string) -> base::Result<std::string> {
                                return base::fail(base::Error::make("first"));
                              }),
                              filterFunc([&](std::string d) -> base::Result<std::string> {
                                ++calls;
                                return d;
                              }));
  auto out = chain->Filter("x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "first");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(identityFilter()->Filter("same").value_or(""), "same");
}

TEST_F(RelayTest, ConcurrentRequestsAndInvalidation) {
  // The two answers differ in both length and letter, so a body mixed from two entries or cut
  // short cannot equal either.
  market_.on("/bid/a", ScriptedMarket::reply(200, std::string(5000, 'a')));
  market_.on("/bid/b", ScriptedMarket::reply(200, std::string(7000, 'b')));
  std::atomic<int> bad{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      net::Client c(net::Transport::make());
      for (int i = 0; i < 40; ++i) {
        if (t == 0 && i % 5 == 0) relay_->InvalidateCache();
        // Neighbouring threads want different pages in the same round, which keeps them replacing
        // each other's entry in the one slot.
        bool isA = (i + t) % 2 == 0;
        auto r = c.get(net::testing::urlOf(*server_, isA ? "/bid/a" : "/bid/b"));
        std::string got = r.hasResponse() ? base::readAll(*r->body).value_or("") : "";
        if (got != std::string(isA ? 5000 : 7000, isA ? 'a' : 'b')) ++bad;
      }
    });
  }
  // Destroying the jthreads joins them, so `bad` is final when it is read.
  threads.clear();
  EXPECT_EQ(bad.load(), 0) << "every answer is one whole entry";
}

TEST_F(RelayTest, PostBodiesArePassedOnAndBounded) {
  market_.on("/account/a", [](net::ResponseWriter& w, const ScriptedMarket::Seen& s) {
    // A 303 without a Location passes through like any other status, unlike the 302 with a
    // Location above.
    w.writeHeader(303);
    (void)base::writeString(w, s.method + ":" + s.body);
  });
  auto req = net::makeRequest("POST", net::testing::urlOf(*server_, "/account/a"), net::RequestBody(std::string("x=1")));
  ASSERT_TRUE(req);
  auto r = client_.Do(std::move(*req));
  ASSERT_TRUE(r.hasResponse());
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(body(r), "POST:x=1");

  // One byte over the limit: 1048576 + 1.
  auto big = net::makeRequest("POST", net::testing::urlOf(*server_, "/account/a"),
                              net::RequestBody(std::string(maxRelayedRequest + 1, 'x')));
  ASSERT_TRUE(big);
  auto refused = client_.Do(std::move(*big));
  ASSERT_TRUE(refused.hasResponse());
  EXPECT_EQ(refused->status, 400);
  // Still the one request from before: the oversized body was refused without asking the market.
  EXPECT_EQ(upstream("/account/a"), 1u);
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client::web
