/*
 * Drives a ReceiveManager through a real HTTP server and compares status, body and log lines with
 * what each path should produce. The fixture's server uses the manager's handler, get() sends one
 * request to it, and echoEndpoint() registers an endpoint that echoes the path it received. Other
 * tests cover key form, URL building, endpoints changed from inside a handler, and a prefix shared
 * between threads.
 */
#include "client/receiveman/receive_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <thread>

#include "base/stream.h"
#include "net/client.h"
#include "net/test_util.h"
#include "testing/log_capture.h"

namespace fenwox::client::receiveman {
namespace {

struct Answer {
  int status = 0;
  std::string body;
};

// The log comes before the manager because the constructor passes it in. The server's handler
// points at the manager, so the destructor stops the server before the members are destroyed.
class ReceiveManagerTest : public ::testing::Test {
 protected:
  ReceiveManagerTest() : manager_(log_.lineLogger()) {
    server_ = net::testing::startServer(manager_.handler());
  }
  ~ReceiveManagerTest() override { server_->stop(); }

  // A request that gets no response fails the test and yields status 0, which matches none of the
  // expected statuses.
  Answer get(const std::string& path) {
    net::Client client(net::Transport::make());
    auto res = client.get(net::testing::urlOf(*server_, path));
    if (!res) {
      ADD_FAILURE() << res.err().message();
      return {};
    }
    auto body = base::readAll(*res->body);
    return {res->status, body ? *body : ""};
  }

  // An endpoint whose handler answers "hit <path>".
  std::unique_ptr<Endpoint> echoEndpoint(std::string info = "Sell #1") {
    auto e = manager_.NewEndpoint(std::move(info));
    e->SetHandler([](net::ResponseWriter& w, net::Request& r) { (void)base::writeString(w, "hit " + r.path); });
    return e;
  }

  fenwox::testing::LogCapture log_;
  ReceiveManager manager_;
  std::unique_ptr<net::Server> server_;
};

TEST_F(ReceiveManagerTest, KeysAreEightLowerCaseHexDigitsAndDistinct) {
  std::set<std::string> keys;
  std::vector<std::unique_ptr<Endpoint>> held;
  for (int i = 0; i < 200; ++i) {
    // The endpoints are held because NewEndpoint avoids only keys still in the table; a released
    // key could be drawn again.
    held.push_back(manager_.NewEndpoint("e"));
    const std::string& k = held.back()->key();
    ASSERT_EQ(k.size(), 8u);
    EXPECT_TRUE(std::all_of(k.begin(), k.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); })) << k;
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 200u);
  EXPECT_EQ(manager_.size(), 200u);
  // Destroying the endpoints is enough to unregister them, without a call to Dispose.
  held.clear();
  EXPECT_EQ(manager_.size(), 0u);
  EXPECT_TRUE(log_.contains("[\"e\"] New endpoint: "));
  EXPECT_TRUE(log_.contains("[\"e\"] Disposing endpoint: "));
}

TEST_F(ReceiveManagerTest, RoutesByTheFirstPathSegment) {
  // A key with a letter in it, so that its upper-case form differs.
  auto e = echoEndpoint();
  while (std::none_of(e->key().begin(), e->key().end(), [](char c) { return c >= 'a'; })) e = echoEndpoint();
  const std::string k = e->key();
  std::string upper = k;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string path;
    int status;
    std::string body;
    bool unknownLine;  // the "Don't know how to handle" line is written
  };
  // The upper-case key has the right shape, so it is looked up, missed and logged as unknown. The
  // paths with seven or nine characters after the slash, and the bare "/", yield no key and go to
  // the 404 without that line.
  const Case cases[] = {
      {"/" + k, 200, "hit /" + k, false},
      {"/" + k + "/assist/00000000", 200, "hit /" + k + "/assist/00000000", false},
      {"/" + k + "/", 200, "hit /" + k + "/", false},
      {"/" + k + "x", 404, "404 page not found\n", false},
      {"/" + k.substr(0, 7), 404, "404 page not found\n", false},
      {"/" + upper, 404, "404 page not found\n", true},
      {"/", 404, "404 page not found\n", false},
  };
  for (const auto& c : cases) {
    // Empties the log so that the checks below see just this request's lines.
    log_.drain();
    Answer a = get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    std::string lines = log_.drain();
    EXPECT_NE(lines.find("Got HTTP GET on " + c.path + "."), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Don't know how to handle request. Endpoint: ") != std::string::npos, c.unknownLine)
        << c.path << "\n" << lines;
  }
}

TEST_F(ReceiveManagerTest, NoHandlerAndDisposedEndpointsAnswer404) {
  auto e = manager_.NewEndpoint("Sell #2");
  const std::string k = e->key();
  // The endpoint is registered but has no handler yet, so the log line names it instead of
  // "<nil>".
  Answer a = get("/" + k);
  EXPECT_EQ(a.status, 404);
  EXPECT_TRUE(log_.contains("Don't know how to handle request. Endpoint: &{key:" + k + " info:\"Sell #2\"}"));

  e->SetHandler([](net::ResponseWriter& w, net::Request&) { (void)base::writeString(w, "ok"); });
  EXPECT_EQ(get("/" + k).status, 200);
  e->Dispose();
  e->Dispose();  // idempotent
  log_.drain();
  a = get("/" + k);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_TRUE(log_.contains("Don't know how to handle request. Endpoint: <nil>"));
  // A handler set after disposal does not bring the key back.
  e->SetHandler([](net::ResponseWriter& w, net::Request&) { (void)base::writeString(w, "ok"); });
  EXPECT_EQ(get("/" + k).status, 404);
}

TEST_F(ReceiveManagerTest, UrlFollowsThePrefixButNotTheRouting) {
  auto e = echoEndpoint();
  // An empty prefix does not end in a slash, so URL() adds one.
  EXPECT_EQ(e->URL(), "/" + e->key());
  manager_.SetUrlPrefix("http://10.0.0.1:8082/");
  EXPECT_EQ(manager_.GetUrlPrefix(), "http://10.0.0.1:8082/");
  EXPECT_EQ(e->URL(), "http://10.0.0.1:8082/" + e->key());
  // Without the trailing slash the URL comes out the same as before.
  manager_.SetUrlPrefix("http://10.0.0.1:8082");
  EXPECT_EQ(e->URL(), "http://10.0.0.1:8082/" + e->key());
  manager_.SetUrlPrefix("http://[::1]:9/");
  EXPECT_EQ(e->URL(), "http://[::1]:9/" + e->key());
  EXPECT_EQ(get("/" + e->key()).status, 200);
}

TEST_F(ReceiveManagerTest, AHandlerMayCreateAndDisposeEndpoints) {
  std::unique_ptr<Endpoint> created;
  auto e = manager_.NewEndpoint("outer");
  Endpoint* self = e.get();
  e->SetHandler([&](net::ResponseWriter& w, net::Request&) {
    created = manager_.NewEndpoint("inner");
    // This erases the slot of the handler that is running. ServeHTTP's own shared pointer keeps
    // the closure and its captures alive until it returns. Were the manager's lock held during the
    // call, NewEndpoint above would already deadlock.
    self->Dispose();
    (void)base::writeString(w, "done");
  });
  Answer a = get("/" + e->key());
  EXPECT_EQ(a.status, 200);
  ASSERT_NE(created, nullptr);
  // "outer" is gone and "inner" remains.
  EXPECT_EQ(manager_.size(), 1u);
  EXPECT_EQ(get("/" + e->key()).status, 404);
}

TEST(ReceiveManagerPrefixTest, PrefixIsSharedBetweenTasks) {
  ReceiveManager m;
  EXPECT_EQ(m.GetUrlPrefix(), "");
  std::thread writer([&] {
    for (int i = 0; i < 1000; i++) m.SetUrlPrefix(i % 2 ? "http://a:1/" : "http://[::1]:2/");
  });
  for (int i = 0; i < 1000; i++) {
    std::string p = m.GetUrlPrefix();
    EXPECT_TRUE(p.empty() || p == "http://a:1/" || p == "http://[::1]:2/") << p;
  }
  writer.join();
  // The last round has i = 999, which is odd, so this prefix is the final one.
  EXPECT_EQ(m.GetUrlPrefix(), "http://a:1/");
}

}  // namespace
}  // namespace fenwox::client::receiveman
