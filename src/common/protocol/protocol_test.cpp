/*
 * Checks the service client against real loopback servers: settings, GET and POST helpers, ETag
 * choice, form encoding, and connection ownership in the scoped transport. The FakeService fixture
 * starts a server for each of its tests, points the process-wide service URL at it and records the
 * last request, so a test makes a call and then compares both the result and what reached the
 * server. The transport and dial tests start servers of their own and pass the address directly.
 * Since URL and User-Agent are shared by the whole process, their initial values are checked in a
 * child process.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/task.h"
#include "common/protocol/request.h"
#include "common/protocol/service.h"
#include "common/protocol/transport.h"
#include "net/reply.h"
#include "net/test_util.h"

namespace fenwox::common::protocol {
namespace {

using namespace std::chrono_literals;
using net::Request;
using net::ResponseWriter;
using net::testing::startServer;

// A market service stand-in: every path answers as the table below says.
class FakeService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be running before the next line, which needs the address it listens on.
    srv_ = startServer([this](ResponseWriter& w, Request& r) { serve(w, r); });
    setServiceURL("http://" + srv_->address());  // the missing "/" is added
  }
  // Members are destroyed in reverse order, so srv_, declared first, would go last, after the
  // mutex and strings that serve uses. Resetting it here ends the server while they still exist.
  void TearDown() override { srv_.reset(); }

  void serve(ResponseWriter& w, Request& r) {
    {
      // The request is recorded before any branch writes an answer, so the fields describe the
      // request whose answer the test has just received.
      std::lock_guard g(mutex_);
      lastHeader_ = r.header;
      lastMethod_ = r.method;
      // A body that can't be read is recorded as "<error>", which makes a later comparison of
      // lastBody_ fail visibly.
      lastBody_ = base::readAll(*r.body).value_or("<error>");
    }
    if (r.path == "/nonce") {
      (void)base::writeString(w, std::string(200, 'n'));
    } else if (r.path.rfind("/status/", 0) == 0) {
      // "/status/" has 8 characters, so "/status/409" leaves "409". The path itself thus picks the
      // status of the answer.
      int code = std::stoi(r.path.substr(8));
      w.header().set("Location", "/placed/7");
      w.writeHeader(code);
      (void)base::writeString(w, "  \n" + std::string(2000, 'e') + "  ");
    } else if (r.path == "/short") {
      w.writeHeader(400);
      (void)base::writeString(w, "\t bad form \n");
    } else if (r.path == "/etag") {
      for (const auto& [k, v] : r.header.fields()) {
        // Lets a request dictate the headers of its own answer: "X-Reply-" also has 8 characters,
        // so "X-Reply-X-ETag" comes back as "X-ETag".
        if (k.rfind("X-Reply-", 0) == 0) w.header().set(k.substr(8), v);
      }
      (void)base::writeString(w, "{}");
    } else {
      (void)base::writeString(w, "ok");
    }
  }

  std::unique_ptr<net::Server> srv_;
  std::mutex mutex_;
  net::Header lastHeader_;
  std::string lastMethod_, lastBody_;
};

TEST_F(FakeService, ServiceURLAndUserAgent) {
  EXPECT_EQ(serviceURL(), "http://" + srv_->address() + "/");
  setUserAgent(std::string(defaultUserAgent));
  EXPECT_EQ(userAgent(), "FenwoxClient/0.0.1");
  auto r = getStringFromServer("hello", 100);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "ok");
  EXPECT_EQ(lastHeader_.get("User-Agent"), "FenwoxClient/0.0.1");
  setUserAgent("FenwoxClient/0.7.0");
  ASSERT_TRUE(getStringFromServer("hello", 100).has_value());
  EXPECT_EQ(lastHeader_.get("User-Agent"), "FenwoxClient/0.7.0");
  // The setting outlives this test, so the default is put back for whatever runs next in the same
  // process.
  setUserAgent(std::string(defaultUserAgent));
}

// Before start-up sets them, a fresh process talks to the node's default
// market address (that of the fenwoxurl option) with the initial User-Agent.
TEST(ServiceSettings, InitialValuesOfAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh
  // The pattern is matched against what the child writes to stderr, hence fprintf there. _Exit
  // ends the child with code 0 at once, without running static destructors or exit handlers.
  EXPECT_EXIT(
      {
        std::fprintf(stderr, "[%s] [%s]\n", serviceURL().c_str(), userAgent().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[http://127\\.0\\.0\\.1:8090/\\] \\[FenwoxClient/0\\.0\\.1\\]\n$");
}

TEST_F(FakeService, GetStringFromServerStopsAtTheLimit) {
  // The answer has 200 bytes. Reaching the limit of 80 is no error: the text is cut there, and the
  // caller can't tell from the result that more followed.
  auto r = getStringFromServer("nonce", 80);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, std::string(80, 'n'));
  auto all = getStringFromServer("nonce", 1000);
  EXPECT_EQ(all->size(), 200u);
  // The status is not examined.
  auto bad = getStringFromServer("short", 1000);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, "\t bad form \n");
  // A redirect is the exception to that: it is neither followed nor returned as a body, but
  // reported as ErrRedirect.
  auto moved = getStringFromServer("status/302", 1000);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().is(net::ErrRedirect)) << moved.error();
}

TEST_F(FakeService, GetJsonFromServerSendsAcceptAndETag) {
  auto r = getJsonFromServer("account/x", "\"v1\"");
  ASSERT_TRUE(r) << r.err();
  EXPECT_EQ(lastHeader_.get("Accept"), "application/json");
  EXPECT_EQ(lastHeader_.get("If-None-Match"), "\"v1\"");
  // An empty tag means that the caller holds no earlier copy, so the conditional header must be
  // absent, not sent empty.
  auto plain = getJsonFromServer("account/x", "");
  ASSERT_TRUE(plain) << plain.err();
  EXPECT_FALSE(lastHeader_.has("If-None-Match"));
  // The space makes the host invalid, so the call fails while the request is being built. The bad
  // URL stays set until the next fixture's SetUp replaces it.
  setServiceURL("http://bad host/");
  auto broken = getJsonFromServer("x", "");
  EXPECT_EQ(broken.err().message().rfind("newServerRequest failed: ", 0), 0u) << broken.err();
}

TEST_F(FakeService, ETags) {
  // The two quotes count towards the length: 1021 + 2 = 1023 is the longest tag accepted, 1022 + 2
  // = 1024 the first one refused.
  std::string long1023 = fmt::format("\"{}\"", std::string(1021, 'a'));
  std::string long1024 = fmt::format("\"{}\"", std::string(1022, 'a'));
  // etag and xetag are the headers the server is told to answer with, an empty one being left out;
  // want is what getETag must choose, empty when neither is usable.
  struct Case {
    std::string etag, xetag, want;
  };
  std::vector<Case> cases = {
      {"\"abc\"", "\"x\"", "\"abc\""},
      {"\"\"", "", "\"\""},                      // two quotes are a valid tag
      {"W/\"weak\"", "\"strong\"", "\"strong\""},  // a weak tag is not valid: X-ETag is used
      {"W/\"weak\"", "", ""},
      {long1023, "", long1023},
      {long1024, "\"fallback\"", "\"fallback\""},  // 1024 characters or more is ignored
      {"\"esc\\\"", "", ""},                       // closing quote escaped
      {"\"", "", ""},
      {"noquotes", "\"x\"", "\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag);
    auto req = newServerRequest("GET", "etag");
    ASSERT_TRUE(req.has_value());
    if (!c.etag.empty()) req->header.set("X-Reply-ETag", c.etag);
    if (!c.xetag.empty()) req->header.set("X-Reply-X-ETag", c.xetag);
    // The request is sent through serviceClient directly because it carries the X-Reply- headers,
    // for which getJsonFromServer has no parameter.
    auto res = serviceClient().Do(std::move(*req));
    ASSERT_TRUE(res) << res.err();
    EXPECT_EQ(getETag(*res), c.want);
  }
  EXPECT_TRUE(validETag("\"\""));
  EXPECT_FALSE(validETag(long1024));
  EXPECT_TRUE(validETag(long1023));
}

TEST_F(FakeService, PostFormToServerExpectRedirect) {
  std::string trimmed(1021, 'e');  // 1024 bytes read: "  \n" + 1021 'e', then trimmed
  struct Case {
    int status;
    bool ok;
  };
  // Only a 4xx is the server's refusal (ErrRefused): after any other failure
  // the request may have been acted on.
  for (auto [status, ok] :
       std::vector<Case>{{302, true}, {303, true}, {200, false}, {301, false}, {307, false}, {409, false}, {403, false},
                         {500, false}, {502, false}}) {
    SCOPED_TRACE(status);
    // The pairs go in as b, a and come out sorted by key. "a=x+y&b=2" is 5 + 1 + 3 = 9 bytes, the
    // Content-Length expected below.
    auto r = postFormToServerExpectRedirect("status/" + std::to_string(status), encodeForm({{"b", "2"}, {"a", "x y"}}));
    // Also shows that a 302 or 303 isn't followed: the follow-up to Location would be a GET and
    // would overwrite the recorded method.
    EXPECT_EQ(lastMethod_, "POST");
    EXPECT_EQ(lastBody_, "a=x+y&b=2");
    EXPECT_EQ(lastHeader_.get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(lastHeader_.get("Accept"), "application/json");
    EXPECT_EQ(lastHeader_.get("Content-Length"), "9");
    if (ok) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->header.get("Location"), "/placed/7");
    } else {
      ASSERT_FALSE(r.has_value());
      std::string line = fmt::format("{} {}", status, net::statusText(status));
      // The message must carry the original status. Had a 307 been followed, "/placed/7" would
      // have answered 200 with "ok" instead.
      EXPECT_EQ(r.error().message(), "unexpected reply from server: " + line + " (" + trimmed + ")");
      // Integer division picks the class: 409 / 100 and 403 / 100 are 4, while 200, 301, 307, 500
      // and 502 give other digits and must not count as a refusal.
      EXPECT_EQ(r.error().is(ErrRefused), status / 100 == 4);
    }
  }
  auto shortBody = postFormToServerExpectRedirect("short", "");
  ASSERT_FALSE(shortBody.has_value());
  EXPECT_EQ(shortBody.error().message(), "unexpected reply from server: 400 Bad Request (bad form)");
  EXPECT_TRUE(shortBody.error().is(ErrRefused));

  // The port is read first because srv_ is null after the reset. TearDown then resets an already
  // empty pointer, which does nothing.
  uint16_t port = srv_->port();
  srv_.reset();  // nothing answers any more
  setServiceURL(fmt::format("http://127.0.0.1:{}/", port));
  auto none = postFormToServerExpectRedirect("status/302", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message().rfind("Error posting form to server: Post \"", 0), 0u) << none.error();
  EXPECT_FALSE(none.error().is(ErrRefused)) << "nothing answered";
}

TEST(Form, EncodeForm) {
  EXPECT_EQ(encodeForm({}), "");
  // Keys are sorted, but the two values of "a" keep the order they were given in. An empty value
  // still gets its "=", as in "m=".
  EXPECT_EQ(encodeForm({{"z", "1"}, {"a", "&=?/ +%"}, {"m", ""}, {"a", "second"}}),
            "a=%26%3D%3F%2F+%2B%25&a=second&m=&z=1");
  // A space turns into "+", which is why a literal plus has to become "%2B" above. Escaping works
  // on bytes: é is two in UTF-8, C3 and A9.
  EXPECT_EQ(queryEscape("aZ09-_.~ é"), "aZ09-_.~+%C3%A9");
}

TEST(ScopedTransport, CloseFromAnotherTaskAbortsWithin100ms) {
  base::Signal started;
  // The handler sends part of a body and then holds the answer open, so the client has its headers
  // but blocks while reading the rest. The 10 second bound ends the handler even if the abort
  // never reaches it; the read would then succeed and fail the test.
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    (void)base::writeString(w, "partial");
    (void)w.flush();
    started.fire();
    r.context.done().waitFor(10s);
  });
  auto transport = NewScopedTransport();
  auto client = NewClient(transport);
  base::Signal closed;
  std::chrono::steady_clock::time_point closedAt;
  auto closer = base::spawn("closer", [&] {
    started.wait();
    std::this_thread::sleep_for(50ms);  // let the reader block on the body
    // Stamped before Close, so that the measured time includes Close itself.
    closedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(transport->Close().has_value());
    closed.fire();
  });
  auto res = client.get(net::testing::urlOf(*srv, "/"));
  ASSERT_TRUE(res) << res.err();
  EXPECT_EQ(transport->ownedCount(), 1u);
  auto body = base::readAll(*res->body);
  auto abortedAt = std::chrono::steady_clock::now();
  ASSERT_FALSE(body.has_value());
  // closedAt is written by the other task; waiting for closed makes sure that this is done, and
  // that Close has returned, before the values are compared.
  ASSERT_TRUE(closed.waitFor(5s));
  EXPECT_LT(abortedAt - closedAt, 100ms);
  EXPECT_EQ(transport->ownedCount(), 0u);
  // A second Close has nothing left to close.
  EXPECT_TRUE(transport->Close().has_value());
}

TEST(ScopedTransport, CloseReportsTheLastConnectionAndDisownKeepsThemOpen) {
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)base::writeString(w, "hello"); });
  auto transport = NewScopedTransport();
  auto client = NewClient(transport);
  {
    auto res = client.get(net::testing::urlOf(*srv, "/"));
    ASSERT_TRUE(res) << res.err();
    ASSERT_TRUE(res->body->close().has_value());  // dropped half read: the transport closes it
  }
  auto res = client.get(net::testing::urlOf(*srv, "/"));
  ASSERT_TRUE(res) << res.err();
  // The first connection is still counted although the transport has already closed it, so
  // together with the one now in use there are 2.
  EXPECT_EQ(transport->ownedCount(), 2u);
  // Disowning only forgets the connections. Close then finds nothing to do and succeeds, leaving
  // the answer in res readable.
  transport->DisownConnections();
  EXPECT_EQ(transport->ownedCount(), 0u);
  EXPECT_TRUE(transport->Close().has_value());
  auto body = base::readAll(*res->body);  // still readable after the owner closed
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, "hello");

  // Close returns the outcome of the last connection it closes, not the first error. Here the dead
  // connection comes first and the live one last, so the result is success; the third transport
  // below has only a dead one, so its error comes through.
  auto second = NewScopedTransport();
  auto c2 = NewClient(second);
  {
    auto r1 = c2.get(net::testing::urlOf(*srv, "/"));
    ASSERT_TRUE(r1) << r1.err();
    ASSERT_TRUE(r1->body->close().has_value());  // closed already by the transport
  }
  auto r2 = c2.get(net::testing::urlOf(*srv, "/"));
  ASSERT_TRUE(r2) << r2.err();
  // Reading to the end lets the connection go back to the pool, unlike r1, whose body was dropped
  // unread.
  EXPECT_EQ(*base::readAll(*r2->body), "hello");  // pooled and still open
  EXPECT_TRUE(second->Close().has_value());          // the last one was open: no error
  auto third = NewScopedTransport();
  auto c3 = NewClient(third);
  {
    auto r3 = c3.get(net::testing::urlOf(*srv, "/"));
    ASSERT_TRUE(r3) << r3.err();
    ASSERT_TRUE(r3->body->close().has_value());
  }
  auto last = third->Close();  // the only connection was closed before
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message(), "use of closed network connection");
}

TEST(TimedDial, ConnectsAndRejects) {
  // The handler does nothing, since the test needs only a listening address.
  auto srv = startServer([](ResponseWriter&, Request&) {});
  auto c = timedDial("tcp", srv->address());
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ((*c)->remoteAddr(), srv->address());
  // The address is the one that just worked, so it is the network name "udp" that is refused.
  EXPECT_FALSE(timedDial("udp", srv->address()).has_value());
  EXPECT_EQ(NewClient(NewScopedTransport()).timeout(), std::chrono::minutes(15));
  EXPECT_EQ(serviceClient().timeout(), std::chrono::minutes(15));
  // Here the network is right, but the address lacks the ":port" part.
  EXPECT_FALSE(timedDial("tcp", "no-port").has_value());
}

}  // namespace
}  // namespace fenwox::common::protocol
