// What the event server does beyond what it shares with the threaded one
// (those tests run against both, server_test.cpp): many idle connections on
// a few threads, bodies and answers held whole, held answers through stop
// and time-outs, admission without a thread per connection.
#include "net/event_server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/task.h"
#include "net/close_watcher.h"
#include "net/event_answer.h"
#include "net/test_util.h"

namespace fenwox::net {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::startEventServer;

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The soft descriptor limit raised to the hard one, as fenwox-market does.
void raiseDescriptorLimit() {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

Handler okHandler() {
  return [](ResponseWriter& w, Request&) { (void)base::writeString(w, "ok"); };
}

// Deferred answers handed over by the handler of "/hold"; anything else is answered at once.
struct Holder {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<std::shared_ptr<DeferredAnswer>> held;
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path != "/hold") {
        (void)base::writeString(w, r.path);
        return;
      }
      auto d = w.defer();
      ASSERT_TRUE(d);
      std::lock_guard lock(mutex);
      held.push_back(std::move(d));
      added.notify_all();
    };
  }
  // Waits until `n` answers are held.
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex);
    return added.wait_for(lock, 5s, [&] { return held.size() >= n; });
  }
  std::shared_ptr<DeferredAnswer> at(size_t i) {
    std::lock_guard lock(mutex);
    return held.at(i);
  }
};

// Thousands of idle kept-alive connections are held by the loop and the
// handler pool alone, and a new client is answered at once meanwhile.
TEST(EventServer, ThousandsOfIdleConnectionsOnAFewThreads) {
  raiseDescriptorLimit();
  EventServerOptions o;
  o.handlerThreads = 4;
  auto srv = startEventServer(okHandler(), o);
  {
    RawClient first(srv->port());
    ASSERT_TRUE(first.send(kGet));
    ASSERT_EQ(first.readAnswer().second, "ok");
  }
  size_t serving = threadCount();
  constexpr size_t kIdle = 2000;
  std::vector<std::unique_ptr<RawClient>> idle;
  idle.reserve(kIdle);
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(srv->port()));
    ASSERT_TRUE(idle.back()->send(kGet));
  }
  for (auto& c : idle) ASSERT_EQ(c->readAnswer().second, "ok");
  EXPECT_EQ(srv->openConnections(), kIdle);
  EXPECT_EQ(threadCount(), serving);
  auto t0 = std::chrono::steady_clock::now();
  RawClient fresh(srv->port());
  ASSERT_TRUE(fresh.send(kGet));
  EXPECT_EQ(fresh.readAnswer().second, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // Every idle one still works.
  ASSERT_TRUE(idle.front()->send(kGet));
  EXPECT_EQ(idle.front()->readAnswer().second, "ok");
  // The server's threads: its loops (the serve task runs one) and its handler pool.
  srv.reset();
  EXPECT_EQ(serving - threadCount(), o.loopThreads + o.handlerThreads);
}

// Another thread ends an exchange with the request's cutConnection: the
// connection closes without an answer and the handler's context ends.
TEST(EventServer, CutConnectionClosesAtOnceAndCancelsTheRequest) {
  std::mutex m;
  std::function<void()> cut;
  base::Signal entered, cancelled;
  auto srv = startEventServer([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(m);
      cut = r.cutConnection;
    }
    entered.fire();
    if (r.context.done().waitFor(5s)) cancelled.fire();
    (void)base::writeString(w, "too late");
  });
  RawClient c(srv->port());
  ASSERT_TRUE(c.send(kGet));
  ASSERT_TRUE(entered.waitFor(5s));
  std::thread([&] {
    std::lock_guard lock(m);
    cut();
  }).join();
  EXPECT_TRUE(cancelled.waitFor(2s));
  EXPECT_TRUE(c.closedByPeer(2s));
  EXPECT_EQ(c.pending(), "");
}

// What never reaches a handler on the event server: bodies beyond the
// limit, malformed chunks, expectations; and the "100 Continue" that comes
// before a body is read.
TEST(EventServer, BodiesAreReadWholeOrRefused) {
  EventServerOptions o;
  o.maxBodyBytes = 1000;
  std::atomic<int> calls{0};
  auto srv = startEventServer(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        auto all = base::readAll(*r.body);
        (void)base::writeString(w, all ? *all : "error");
      },
      o);
  struct Case {
    const char* name;
    std::string request;
    std::string status;  // the answer's status line
    bool handled;
  };
  const std::string many(1001, 'm');
  const Case cases[] = {
      {"body at the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'),
       "HTTP/1.1 200 OK", true},
      {"declared body beyond the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n" + many,
       "HTTP/1.1 413 Payload Too Large", false},
      {"chunked body beyond the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + many + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", false},
      {"malformed chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", false},
      {"other expectation", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: x\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed", false},
      {"field over 64 KiB", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    calls = 0;
    RawClient c(srv->port());
    ASSERT_TRUE(c.send(tc.request));
    std::string head = c.readUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind(tc.status + "\r\n", 0), 0u) << head;
    if (!tc.handled) {
      EXPECT_TRUE(c.closedByPeer());
    }
    EXPECT_EQ(calls.load(), tc.handled ? 1 : 0);
  }
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("data"));
  EXPECT_EQ(c.readAnswer().second, "data");
}

// An answer is held whole up to the answer limit: a write beyond fails, and
// what was written before goes out with its length.
TEST(EventServer, AnswerBeyondTheLimitIsAFailedWrite) {
  EventServerOptions o;
  o.maxAnswerBytes = 64 * 1024;
  base::Error failure;
  auto srv = startEventServer(
      [&](ResponseWriter& w, Request&) {
        (void)base::writeString(w, std::string(60 * 1024, 'a'));
        if (auto r = base::writeString(w, std::string(8 * 1024, 'b')); !r) failure = r.error();
        EXPECT_TRUE(w.flush());  // sends nothing early, and fails nothing
      },
      o);
  RawClient c(srv->port());
  ASSERT_TRUE(c.send(kGet));
  auto [head, body] = c.readAnswer();
  EXPECT_NE(head.find("Content-Length: 61440\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, std::string(60 * 1024, 'a'));
  EXPECT_TRUE(failure.is(ErrAnswerTooLarge)) << failure;
}

// Requests pipelined behind a held answer are served in order after it,
// also when its client closed its sending side meanwhile; the held
// answer's context then ends (its client is gone), and still the answers
// go out before the connection closes.
TEST(EventServer, PipelinedRequestsBehindAHeldAnswerAreAnsweredInOrder) {
  Holder h;
  auto srv = startEventServer(h.handler());
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                     "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(h.waitFor(1));
  EXPECT_EQ(c.readUntil("HTTP", 200ms), "");  // /a and /b wait behind the held one
  c.shutdownWrite();
  EXPECT_TRUE(h.at(0)->context().done().waitFor(5s));
  EXPECT_TRUE(h.at(0)->context().err().is(ErrClientDisconnected)) << h.at(0)->context().err();
  std::thread([a = h.at(0)] {
    (void)base::writeString(*a, "held");
    a->complete();
  }).join();
  for (const char* body : {"held", "/a", "/b"}) EXPECT_EQ(c.readAnswer().second, body);
  EXPECT_TRUE(c.closedByPeer());
}

// A held answer is not cut by the read, write or idle time-outs (its
// holder bounds the wait); an idle connection and a slow header are.
TEST(EventServer, TimeOuts) {
  EventServerOptions o;
  o.readTimeout = 150ms;
  o.writeTimeout = 150ms;
  o.idleTimeout = 150ms;
  o.headerTimeout = 150ms;
  Holder h;
  auto srv = startEventServer(h.handler(), o);
  RawClient held(srv->port()), idle(srv->port()), slow(srv->port());
  ASSERT_TRUE(held.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.send("GET /idle HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(idle.readAnswer().second, "/idle");
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHo"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedByPeer(2s));
  EXPECT_TRUE(slow.closedByPeer(2s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_TRUE(h.waitFor(1));
  std::this_thread::sleep_for(300ms);  // twice every time-out
  EXPECT_FALSE(h.at(0)->context().cancelled());
  (void)base::writeString(*h.at(0), "late");
  h.at(0)->complete();
  EXPECT_EQ(held.readAnswer().second, "late");
}

// An answer nobody reads is cut by the write time-out.
TEST(EventServer, WriteTimeoutEndsAnAnswerNobodyReads) {
  EventServerOptions o;
  o.writeTimeout = 200ms;
  o.maxAnswerBytes = 8 << 20;
  auto srv = startEventServer([](ResponseWriter& w, Request&) { (void)base::writeString(w, std::string(8 << 20, 'z')); },
                              o);
  RawClient c(srv->port(), /*receiveBuffer=*/4096);
  ASSERT_TRUE(c.send(kGet));  // and reads nothing
  std::this_thread::sleep_for(100ms);
  auto end = std::chrono::steady_clock::now() + 5s;
  while (srv->openConnections() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv->openConnections(), 0u);
}

// `stop` with held answers and idle connections cancels the holders'
// contexts, closes every connection, joins every thread and releases every
// descriptor of the server; answers completed afterwards go nowhere.
TEST(EventServer, StopReleasesHeldAnswersAndIdleConnections) {
  size_t tasks = base::runningTaskCount();
  size_t fds = testing::openDescriptorCount();
  Holder h;
  auto srv = startEventServer(h.handler());
  size_t serverFds = testing::openDescriptorCount() - fds;  // the listener and the loop's own
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv->port()));
    ASSERT_TRUE(clients.back()->send(i % 2 ? "GET /idle HTTP/1.1\r\nHost: h\r\n\r\n" : "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  ASSERT_TRUE(h.waitFor(3));
  for (int i = 1; i < 6; i += 2) EXPECT_EQ(clients[static_cast<size_t>(i)]->readAnswer().second, "/idle");
  auto t0 = std::chrono::steady_clock::now();
  srv->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(h.at(i)->context().err().is(ErrServerClosed)) << h.at(i)->context().err();
  for (auto& c : clients) EXPECT_TRUE(c->closedByPeer(2s));
  EXPECT_EQ(srv->openConnections(), 0u);
  // Left: the clients' ends and the loop's own descriptors (the listener is closed).
  EXPECT_EQ(testing::openDescriptorCount(), fds + serverFds - 1 + clients.size());
  h.at(0)->complete();
  srv.reset();
  {
    std::lock_guard lock(h.mutex);
    h.held.clear();  // dropped after the server: completes into nothing
  }
  EXPECT_EQ(base::runningTaskCount(), tasks);
  clients.clear();
  EXPECT_EQ(testing::openDescriptorCount(), fds);
}

// At the bound, an idle connection is cut for a new client; when every
// connection holds an answer, the new one waits until one becomes idle.
TEST(EventServer, AdmissionCutsIdleConnectionsAndWaitsWhenAllAreBusy) {
  EventServerOptions o;
  o.maxConnections = 3;
  Holder h;
  auto srv = startEventServer(h.handler(), o);
  ASSERT_EQ(srv->connectionLimit(), 3u);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(srv->port()));
    ASSERT_TRUE(idle.back()->send(kGet));
    EXPECT_EQ(idle.back()->readAnswer().second, "/");
  }
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawClient>(srv->port()));
    ASSERT_TRUE(busy.back()->send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(h.waitFor(static_cast<size_t>(i) + 1));  // admitted: an idle one was cut
  }
  for (auto& c : idle) EXPECT_TRUE(c->closedByPeer(2s));
  RawClient waiting(srv->port());
  ASSERT_TRUE(waiting.send(kGet));
  EXPECT_EQ(waiting.readUntil("HTTP", 200ms), "");  // every connection holds an answer
  h.at(0)->complete();
  EXPECT_EQ(busy[0]->readAnswer().first.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(waiting.readAnswer().second, "/");  // room came when the first became idle
  for (size_t i = 1; i < 3; ++i) h.at(i)->complete();
}

// Out of descriptors, accepting cuts an idle connection and tries again a
// little later instead of spinning; the new client is then served.
TEST(EventServer, AcceptingOutOfDescriptorsCutsAnIdleConnection) {
  raiseDescriptorLimit();
  auto srv = startEventServer(okHandler());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(srv->port()));
    ASSERT_TRUE(idle.back()->send(kGet));
    EXPECT_EQ(idle.back()->readAnswer().second, "ok");
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor number taken but one, for the new client's socket: the
  // server's accept finds none.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  RawClient fresh(srv->port());
  ASSERT_TRUE(fresh.send(kGet));
  auto answer = fresh.readAnswer();
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(answer.second, "ok");
  EXPECT_TRUE(idle.front()->closedByPeer(2s));  // the one idle longest made room
}

}  // namespace
}  // namespace fenwox::net
