// The servers against hostile and careless clients: oversized fields, slow
// headers, more connections than it serves at once, idle and half-sent ones
// that would keep new clients out, and tasks that cannot be started. What
// both servers do alike runs against each (BothServers).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/task.h"
#include "net/connection_registry.h"
#include "net/reply.h"
#include "net/server.h"
#include "net/test_util.h"

namespace fenwox::net {
namespace {

using namespace std::chrono_literals;
using testing::descriptorsDropTo;
using testing::openDescriptorCount;
using testing::RawClient;
using testing::BothServers;
using testing::ServerKind;
using testing::startServer;

// Beast keeps a field's name and value in 16-bit lengths: this is one byte
// more than either can hold, yet far below the 1 MiB header limit.
const std::string oversized(65536, 'a');

// The tests that run against both servers.
class HostileClients : public BothServers {};

// One request served, so that the server's own descriptors (its close
// watcher's) are open before descriptors are counted.
template <typename AnyKindOfServer>
void warmUp(const AnyKindOfServer& srv) {
  RawClient c(srv.port());
  ASSERT_TRUE(c.send("GET /warm-up HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  c.readAnswer();
  ASSERT_TRUE(c.closedByPeer());
}

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return std::max(left, 1ms);
}

TEST_P(HostileClients, OversizedFieldGets431AndItsDescriptorIsClosed) {
  struct Case {
    std::string name;
    std::string field;
  };
  std::vector<Case> cases = {
      {"value", "X-Big: " + oversized},
      {"name", oversized + ": v"},
  };
  std::atomic<int> calls{0};
  auto srv = startServer([&](ResponseWriter&, Request& r) {
    if (r.path != "/warm-up") ++calls;
  });
  warmUp(*srv);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t before = openDescriptorCount();
    {
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<RawClient>(srv->port()));
        ASSERT_TRUE(clients.back()->send("GET / HTTP/1.1\r\nHost: h\r\n" + tc.field + "\r\n\r\n"));
      }
      auto end = std::chrono::steady_clock::now() + 5s;
      for (auto& c : clients) {
        std::string head = c->readUntil("\r\n\r\n", leftUntil(end));
        EXPECT_EQ(head.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << head.substr(0, 100);
        EXPECT_TRUE(c->closedByPeer(leftUntil(end)));
      }
    }
    EXPECT_TRUE(descriptorsDropTo(before)) << openDescriptorCount() << " open, " << before << " before";
  }
  EXPECT_EQ(calls.load(), 0);
}

// A trailer field is parsed only when the handler (or the server, draining
// the body) reads to the end of a chunked body.
TEST(ServerHostile, OversizedTrailerIsABodyErrorAndTheConnectionEnds) {
  std::mutex mutex;
  base::Error readErr;
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    if (r.path != "/read") {
      (void)base::writeString(w, "not read");
      return;
    }
    auto all = base::readAll(*r.body);
    ASSERT_FALSE(all.has_value());
    {
      std::lock_guard g(mutex);
      readErr = all.error();
    }
    writeError(w, all.error().message(), 400);
  });
  warmUp(*srv);
  struct Case {
    std::string path;
    std::string status;
    bool bodyError;
  };
  std::vector<Case> cases = {
      {"/unread", "HTTP/1.1 200 OK\r\n", false},
      {"/read", "HTTP/1.1 400 Bad Request\r\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    size_t before = openDescriptorCount();
    {
      RawClient c(srv->port());
      ASSERT_TRUE(c.send("POST " + tc.path + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         "3\r\nabc\r\n0\r\nX-Big: " + oversized + "\r\n\r\n"));
      auto [head, body] = c.readAnswer();
      EXPECT_EQ(head.rfind(tc.status, 0), 0u) << head;
      if (tc.bodyError) {
        EXPECT_EQ(body.rfind("http: invalid request body: ", 0), 0u) << body;
      }
      EXPECT_TRUE(c.closedByPeer());
    }
    EXPECT_TRUE(descriptorsDropTo(before)) << openDescriptorCount() << " open, " << before << " before";
  }
  std::lock_guard g(mutex);
  EXPECT_TRUE(static_cast<bool>(readErr));
}

TEST_P(HostileClients, SilentAndTricklingClientsAreCutByTheHeaderTimeout) {
  EXPECT_GT(ServerOptions{}.headerTimeout, 0s);  // servers built with the defaults are protected too
  EXPECT_GT(ServerOptions{}.idleTimeout, ServerOptions{}.headerTimeout);
  ServerOptions o;
  o.headerTimeout = 300ms;
  o.idleTimeout = 10s;  // not the one that applies to a connection's first request
  // A lone slow sender is under both bounds of connections: its time cuts it.
  o.maxConnections = 8;
  o.maxHeaderPendingPerAddress = 4;
  std::atomic<int> calls{0};
  auto srv = startServer([&](ResponseWriter&, Request&) { ++calls; }, o);
  struct Case {
    std::string name;
    std::string start;
    bool trickle;
  };
  std::vector<Case> cases = {
      {"sends nothing", "", false},
      {"stops inside the header", "GET / HTTP/1.1\r\nHo", false},
      {"sends a byte every 20 ms", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv->port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(tc.start));
    bool closed = false;
    if (tc.trickle) {
      // Each wait for the server's close is one step of 20 ms; the client
      // would go on for 5 s.
      for (int i = 0; i < 250 && !closed; ++i) {
        if (!c.send("x")) break;
        closed = c.closedByPeer(20ms);
      }
      closed = closed || c.closedByPeer(5s);
    } else {
      closed = c.closedByPeer(5s);
    }
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_P(HostileClients, IdleKeepAliveConnectionsHaveTheLongerIdleTimeout) {
  ServerOptions o;
  o.headerTimeout = 200ms;
  o.idleTimeout = 1500ms;
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)base::writeString(w, "ok"); }, o);
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.readAnswer().second, "ok");
  std::this_thread::sleep_for(500ms);  // idle for longer than the header time-out
  ASSERT_TRUE(c.send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.readAnswer().second, "ok");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(5s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
}

// The server's own wait to skip a body the handler left unread is bounded
// like the wait for the next request.
TEST(ServerHostile, SkippingAnUnreadBodyHasTheIdleTimeout) {
  ServerOptions o;
  o.headerTimeout = 200ms;
  o.idleTimeout = 600ms;
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)base::writeString(w, "unread"); }, o);
  RawClient c(srv->port());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nonly a part"));
  // The rest is skipped before the answer goes out; when it does not come,
  // the answer says that the connection closes.
  auto [head, body] = c.readAnswer();
  EXPECT_EQ(body, "unread");
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_TRUE(c.closedByPeer(5s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 4s);
}

TEST_P(HostileClients, RequestBodiesHaveNoTimeOfTheirOwn) {
  ServerOptions o;
  o.headerTimeout = 200ms;
  auto srv = startServer(
      [](ResponseWriter& w, Request& r) {
        auto all = base::readAll(*r.body);
        (void)base::writeString(w, all ? *all : all.error().message());
      },
      o);
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nfirst"));
  std::this_thread::sleep_for(600ms);  // a slow body, not a slow header
  ASSERT_TRUE(c.send("-last"));
  EXPECT_EQ(c.readAnswer().second, "first-last");
}

// Handlers on /hold run until their client goes away (or the server stops);
// on /defer they hand their answer over (see `takeDeferred`).
class HoldingHandler {
 public:
  void operator()(ResponseWriter& w, Request& r) {
    if (r.path == "/defer") {
      auto d = w.defer();
      ASSERT_NE(d, nullptr);
      std::lock_guard g(mutex_);
      deferred_ = std::move(d);
      changed_.notify_all();
      return;
    }
    if (r.path != "/hold") {
      (void)base::writeString(w, "quick");
      return;
    }
    {
      std::lock_guard g(mutex_);
      ++holding_;
      changed_.notify_all();
    }
    r.context.done().waitFor(10s);
    std::lock_guard g(mutex_);
    --holding_;
    changed_.notify_all();
  }
  bool waitHolding(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return holding_ == n; });
  }
  int holding() {
    std::lock_guard g(mutex_);
    return holding_;
  }
  // The answer deferred on /defer, once its handler handed it over.
  std::shared_ptr<DeferredAnswer> takeDeferred() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return deferred_ != nullptr; });
    return std::move(deferred_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  std::shared_ptr<DeferredAnswer> deferred_;
};

// What keeps a place of the server taken.
enum class Occupant {
  Idle,         // kept alive after one exchange, nothing of a next request sent
  HalfRequest,  // stopped in the middle of its request line
  Holding,      // its handler runs (/hold)
  Deferred,     // its handler returned, its answer is deferred and still open
};

template <typename AnyKindOfServer>
std::unique_ptr<RawClient> occupy(const AnyKindOfServer& srv, HoldingHandler& holder, Occupant kind,
                                  const char* from = nullptr) {
  auto c = std::make_unique<RawClient>(srv.port(), 0, from);
  switch (kind) {
    case Occupant::Idle:
      EXPECT_TRUE(c->send("GET /idle HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_EQ(c->readAnswer().second, "quick");
      break;
    case Occupant::HalfRequest:
      EXPECT_TRUE(c->send("GET /half-a-requ"));
      break;
    case Occupant::Holding: {
      int before = holder.holding();
      EXPECT_TRUE(c->send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_TRUE(holder.waitHolding(before + 1));
      break;
    }
    case Occupant::Deferred:
      EXPECT_TRUE(c->send("GET /defer HTTP/1.1\r\nHost: h\r\n\r\n"));
      break;
  }
  return c;
}

// An honest client's whole exchange: the answer, or what came of it within `limit`.
template <typename AnyKindOfServer>
std::string askQuickly(const AnyKindOfServer& srv, std::chrono::milliseconds limit = 1s) {
  RawClient c(srv.port());
  if (!c.send("GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")) return "send failed";
  return c.readUntil("\r\n\r\nquick", limit);
}

bool served(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\nquick");
}

// A server full of idle or slow connections makes room for a new client at
// once (its header time-out would take 10 s): it cuts the connection idle
// longest, else the one reading its header longest, and no other.
TEST_P(HostileClients, ServerFullOfIdleOrSlowConnectionsCutsOneForANewClient) {
  using enum Occupant;
  struct Case {
    std::string name;
    std::vector<Occupant> occupants;  // in the order they come
    size_t cut;                       // the one cut for the new client
  };
  std::vector<Case> cases = {
      {"half requests", {HalfRequest, HalfRequest, HalfRequest, HalfRequest, HalfRequest, HalfRequest}, 0},
      {"idle keep-alive", {Idle, Idle, Idle, Idle, Idle, Idle}, 0},
      {"idle before header readers", {HalfRequest, HalfRequest, HalfRequest, Idle, Idle, Idle}, 3},
      {"busy ones are passed over", {Holding, Idle, Deferred, HalfRequest, Holding, HalfRequest}, 1},
      {"header readers when none is idle", {Holding, Deferred, Holding, HalfRequest, HalfRequest, Holding}, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    o.maxConnections = tc.occupants.size();
    o.maxHeaderPendingPerAddress = 0;  // the bound of connections alone
    o.headerTimeout = 10s;
    o.idleTimeout = 10s;
    HoldingHandler holder;
    auto srv = startServer(std::ref(holder), o);
    std::vector<std::unique_ptr<RawClient>> occupants;
    std::shared_ptr<DeferredAnswer> deferred;
    for (auto kind : tc.occupants) {
      occupants.push_back(occupy(*srv, holder, kind));
      if (kind == Deferred) {
        deferred = holder.takeDeferred();
        ASSERT_NE(deferred, nullptr);
      }
    }
    auto t0 = std::chrono::steady_clock::now();
    std::string answer = askQuickly(*srv);
    EXPECT_TRUE(served(answer)) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(occupants[tc.cut]->closedByPeer(2s));
    EXPECT_EQ(occupants[tc.cut]->pending(), "");  // cut without an answer
    // Every other one is still served.
    int holding = 0;
    for (size_t i = 0; i < occupants.size(); ++i) {
      if (i == tc.cut) continue;
      SCOPED_TRACE(i);
      RawClient& c = *occupants[i];
      switch (tc.occupants[i]) {
        case Idle:
          ASSERT_TRUE(c.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
          EXPECT_EQ(c.readAnswer().second, "quick");
          break;
        case HalfRequest:
          ASSERT_TRUE(c.send("est HTTP/1.1\r\nHost: h\r\n\r\n"));
          EXPECT_EQ(c.readAnswer().second, "quick");
          break;
        case Holding:
          ++holding;
          break;
        case Deferred:
          (void)base::writeString(*deferred, "late");
          deferred->complete();
          EXPECT_EQ(c.readAnswer().second, "late");
          break;
      }
    }
    EXPECT_EQ(holder.holding(), holding);
  }
}

// One host's connections in the middle of a request header are bounded:
// beyond the bound its oldest such connection is cut and the newest served.
// Its idle and busy connections, more of them than the bound, do not count,
// nor do another host's header readers.
TEST_P(HostileClients, OneHostsHeaderReadersAreBoundedAndTheOldestIsCut) {
  using enum Occupant;
  ServerOptions o;
  o.maxConnections = 32;  // far from full
  o.maxHeaderPendingPerAddress = 4;
  o.headerTimeout = 10s;
  o.idleTimeout = 10s;
  HoldingHandler holder;
  auto srv = startServer(std::ref(holder), o);
  std::vector<std::unique_ptr<RawClient>> otherHost, idle, holding, half;
  for (int i = 0; i < 4; ++i) otherHost.push_back(occupy(*srv, holder, HalfRequest, "127.0.0.2"));
  for (int i = 0; i < 6; ++i) idle.push_back(occupy(*srv, holder, Idle));
  for (int i = 0; i < 5; ++i) holding.push_back(occupy(*srv, holder, Holding));
  const auto burstBegan = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) half.push_back(occupy(*srv, holder, HalfRequest));
  // A fifth header reader of 127.0.0.1 while the others have only begun: a
  // burst, nobody is cut yet (checked where the machine was quick enough for
  // the burst to still be young).
  std::string answer = askQuickly(*srv);
  EXPECT_TRUE(served(answer)) << answer;
  if (std::chrono::steady_clock::now() - burstBegan < ConnectionRegistry::kSlowHeader) {
    EXPECT_EQ(half[0]->readUntil("\r\n", 20ms), "");
    EXPECT_FALSE(half[0]->closedByPeer(0ms)) << "a young header reader was cut";
  }
  // Once the first has been reading for longer than a header takes, the
  // next header reader cuts it.
  std::this_thread::sleep_for(ConnectionRegistry::kSlowHeader + 50ms);
  answer = askQuickly(*srv);
  EXPECT_TRUE(served(answer)) << answer;
  EXPECT_TRUE(half[0]->closedByPeer(2s));
  EXPECT_EQ(half[0]->pending(), "");
  half.erase(half.begin());
  for (auto* list : {&half, &otherHost}) {
    for (auto& c : *list) {
      ASSERT_TRUE(c->send("est HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_EQ(c->readAnswer().second, "quick");
    }
  }
  for (auto& c : idle) {
    ASSERT_TRUE(c->send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c->readAnswer().second, "quick");
  }
  EXPECT_EQ(holder.holding(), 5);
}

TEST_P(HostileClients, ConnectionsBeyondTheBoundWaitForAFreeSlot) {
  ServerOptions o;
  o.maxConnections = 2;
  HoldingHandler holder;
  auto srv = startServer(std::ref(holder), o);
  auto first = std::make_unique<RawClient>(srv->port());
  RawClient second(srv->port());
  ASSERT_TRUE(first->send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(second.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(holder.waitHolding(2));
  RawClient third(srv->port());
  ASSERT_TRUE(third.send("GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(third.readUntil("\r\n\r\n", 300ms), "");  // both slots are taken
  first.reset();                                      // its handler ends, its slot frees
  EXPECT_EQ(third.readAnswer().second, "quick");
  EXPECT_TRUE(third.closedByPeer());

  // Stop does not wait for a free slot.
  RawClient fourth(srv->port());
  ASSERT_TRUE(fourth.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(holder.waitHolding(2));
  RawClient waiting(srv->port());
  ASSERT_TRUE(waiting.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto t0 = std::chrono::steady_clock::now();
  srv->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(waiting.closedByPeer());
  EXPECT_EQ(waiting.pending(), "");
}

// Run in a child process of its own: it limits the child's threads with
// RLIMIT_NPROC (as an unprivileged user; root is exempt from the limit, so a
// root child becomes "nobody" first), then exits 0 if the server behaved.
[[noreturn]] void serveWhileThreadsCannotStart() {
  auto bad = [](const std::string& what) {
    std::fprintf(stderr, "child: %s\n", what.c_str());
    std::fflush(stderr);
    ::_exit(1);
  };
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) bad("cannot become nobody");
  rlimit saved{};
  ::getrlimit(RLIMIT_NPROC, &saved);
  auto limitThreads = [&](bool on) {
    rlimit r = saved;
    if (on) r.rlim_cur = 1;  // this user runs at least one task already: no new one
    if (::setrlimit(RLIMIT_NPROC, &r) != 0) bad("setrlimit failed");
  };
  size_t tasksBefore = base::runningTaskCount();
  auto ask = [&](uint16_t port) {
    RawClient c(port);
    if (!c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n")) return std::string("send failed");
    auto [head, body] = c.readAnswer();
    return body.empty() && c.closedByPeer(1s) ? std::string("dropped") : body;
  };
  {
    std::atomic<bool> exited{false};
    Server srv([](ResponseWriter& w, Request&) { (void)base::writeString(w, "served"); });
    if (!srv.listen("127.0.0.1", 0)) bad("listen failed");
    srv.start([&](base::Error) { exited = true; });
    if (auto a = ask(srv.port()); a != "served") bad("first request: " + a);  // the server is up
    limitThreads(true);
    if (auto a = ask(srv.port()); a != "dropped") bad("request without a task: " + a);
    limitThreads(false);
    if (auto a = ask(srv.port()); a != "served") bad("request after the shortage: " + a);
    if (exited) bad("serve ended");

    // A listener that cannot start even its close watcher ends with an error.
    Server second([](ResponseWriter&, Request&) {});
    if (!second.listen("127.0.0.1", 0)) bad("second listen failed");
    limitThreads(true);
    base::Result<void> r;
    try {
      r = second.serve();
    } catch (const std::exception& e) {
      limitThreads(false);
      bad(std::string("serve threw: ") + e.what());
    }
    limitThreads(false);
    if (r) bad("serve succeeded");
    std::fprintf(stderr, "child: serve returned: %s\n", r.error().message().c_str());

    // Nor can `start` start its task: the error reaches `onExit` all the same.
    Server third([](ResponseWriter&, Request&) {});
    if (!third.listen("127.0.0.1", 0)) bad("third listen failed");
    base::Error startErr;
    limitThreads(true);
    try {
      third.start([&](base::Error e) { startErr = e; });
    } catch (const std::exception& e) {
      limitThreads(false);
      bad(std::string("start threw: ") + e.what());
    }
    limitThreads(false);
    if (!startErr) bad("start did not report its end");
    srv.stop();
    if (!exited) bad("serve did not report its end");
  }
  if (base::runningTaskCount() != tasksBefore)
    bad(fmt::format("{} tasks registered, {} before", base::runningTaskCount(), tasksBefore));
  std::fprintf(stderr, "child: done\n");
  std::fflush(stderr);
  ::_exit(0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileClients, ::testing::Values(ServerKind::Threaded, ServerKind::Event),
                         BothServers::kindName);

TEST(ServerHostileDeathTest, ConnectionWhoseTaskCannotStartIsDroppedAndServingGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serveWhileThreadsCannotStart(), ::testing::ExitedWithCode(0),
              "cannot start the task of connection 127\\.0\\.0\\.1:[0-9]+: Resource temporarily unavailable"
              "(.|\n)*serve returned: .*Resource temporarily unavailable(.|\n)*child: done");
}

}  // namespace
}  // namespace fenwox::net
