#include "net/server.h"

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/task.h"
#include "net/client.h"
#include "net/reply.h"
#include "net/test_util.h"

namespace fenwox::net {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::startServer;
using testing::urlOf;
using testing::BothServers;
using testing::ServerKind;

TEST_P(BothServers, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> calls{0};
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)base::writeString(w, "path=" + r.path + " query=" + r.rawQuery);
  });
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto [h1, b1] = c.readAnswer();
  EXPECT_NE(h1.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(h1.find("Content-Length: 19\r\n"), std::string::npos) << h1;
  EXPECT_NE(h1.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(b1, "path=/a b query=x=1");
  auto [h2, b2] = c.readAnswer();
  EXPECT_EQ(b2, "path=/second query=");
  ASSERT_TRUE(c.send("GET /third HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto [h3, b3] = c.readAnswer();
  EXPECT_NE(h3.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(calls.load(), 3);
}

// How the answer is framed for each way a handler writes it.
TEST_P(BothServers, AnswerFraming) {
  struct Case {
    std::string name;
    std::string request;
    std::function<void(ResponseWriter&)> write;
    std::vector<std::string> inHead;
    std::vector<std::string> notInHead;
    std::string body;
    bool closes;
    bool streams = false;  // sent before the handler returns: not by the event server, which holds answers whole
  };
  std::string big(100 * 1024, 'x');
  std::vector<Case> cases = {
      {"small answer gets a length", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) { (void)base::writeString(w, "<html><body>hi"); },
       {"Content-Length: 14", "Content-Type: text/html; charset=utf-8"}, {"chunked"}, "<html><body>hi", false},
      {"large answer is chunked", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [&](ResponseWriter& w) { (void)base::writeString(w, big); }, {"Transfer-Encoding: chunked"},
       {"Content-Length"}, big, false, true},
      {"flush switches to chunked", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) {
         (void)base::writeString(w, "one ");
         (void)w.flush();
         (void)base::writeString(w, "two");
       },
       {"Transfer-Encoding: chunked"}, {"Content-Length"}, "one two", false, true},
      {"declared length is kept", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) {
         w.header().set("Content-Length", "6");
         (void)base::writeString(w, "abc");
         (void)w.flush();
         (void)base::writeString(w, "def");
       },
       {"Content-Length: 6"}, {"chunked"}, "abcdef", false},
      {"status without body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) {
         w.writeHeader(204);
         EXPECT_FALSE(base::writeString(w, "x").has_value());
       },
       {"HTTP/1.1 204 No Content"}, {"Content-Length", "chunked"}, "", false},
      {"empty answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", [](ResponseWriter& w) { w.writeHeader(404); },
       {"HTTP/1.1 404 Not Found", "Content-Length: 0"}, {"Content-Type"}, "", false},
      {"binary is octet-stream", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) { (void)base::writeString(w, std::string("\x01\x02\x03", 3)); },
       {"Content-Type: application/octet-stream"}, {}, std::string("\x01\x02\x03", 3), false},
      {"handler's type is kept", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) {
         w.header().set("Content-Type", "application/json");
         (void)base::writeString(w, "<p>");
       },
       {"Content-Type: application/json"}, {"text/html"}, "<p>", false},
      {"HTTP/1.0 keep-alive is confirmed", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       [](ResponseWriter& w) { (void)base::writeString(w, "k"); }, {"Connection: keep-alive", "Content-Length: 1", "Date: "},
       {"close"}, "k", false},
      {"HTTP/1.0 streams until close", "GET / HTTP/1.0\r\n\r\n",
       [](ResponseWriter& w) {
         (void)base::writeString(w, "a");
         (void)w.flush();
         (void)base::writeString(w, "b");
       },
       {"Connection: close"}, {"chunked", "Content-Length"}, "ab", true, true},
      {"header injection is defused", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w) {
         w.header().set("X-Evil", "a\r\nSet-Cookie: x=1");
         (void)base::writeString(w, "ok");
       },
       {"X-Evil: a  Set-Cookie: x=1"}, {"\r\nSet-Cookie"}, "ok", false},
  };
  for (const auto& tc : cases) {
    if (tc.streams && eventServer()) continue;
    SCOPED_TRACE(tc.name);
    auto srv = startServer([&](ResponseWriter& w, Request&) { tc.write(w); });
    RawClient c(srv->port());
    ASSERT_TRUE(c.send(tc.request));
    std::string head, body;
    if (tc.closes) {
      head = c.readUntil("\r\n\r\n");
      EXPECT_TRUE(c.closedByPeer());
      body = c.pending();
    } else {
      std::tie(head, body) = c.readAnswer();
    }
    for (const auto& s : tc.inHead) EXPECT_NE(head.find(s), std::string::npos) << head;
    for (const auto& s : tc.notInHead) EXPECT_EQ(head.find(s), std::string::npos) << head;
    EXPECT_EQ(body.size(), tc.body.size());
    EXPECT_TRUE(body == tc.body);
  }
}

// An answer given up is cut short whatever its framing: the client reads
// the bytes sent so far and then an unexpected end, never a complete body;
// buffered bytes and later writes stay unsent. Before anything was sent the
// client gets no answer at all.
TEST_P(BothServers, AbortedAnswerIsCutShort) {
  const std::string big(100 * 1024, 'x');
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> write;
    std::string sent;  // the body bytes the client gets before the cut
    bool answered;
  };
  const std::vector<Case> cases = {
      {"chunked", [&](ResponseWriter& w) { (void)base::writeString(w, big); }, big, true},
      {"declared length",
       [&](ResponseWriter& w) {
         w.header().set("Content-Length", std::to_string(2 * big.size()));
         (void)base::writeString(w, big);
       },
       big, true},
      {"flushed, then buffered",
       [](ResponseWriter& w) {
         (void)base::writeString(w, "sent");
         (void)w.flush();
         (void)base::writeString(w, "held back");
       },
       "sent", true},
      {"nothing sent", [](ResponseWriter& w) { (void)base::writeString(w, "held back"); }, "", false},
  };
  Client client(Transport::make());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<bool> laterWriteFailed{false};
    auto srv = startServer([&](ResponseWriter& w, Request&) {
      tc.write(w);
      w.abort();
      laterWriteFailed = !base::writeString(w, "after").has_value() && !w.flush().has_value();
      EXPECT_TRUE(w.headerWritten());
    });
    auto res = client.get(urlOf(*srv, "/"));
    if (!tc.answered || eventServer()) {
      EXPECT_FALSE(res);
    } else {
      ASSERT_TRUE(res) << res.err();
      EXPECT_EQ(res->status, 200);
      auto [got, end] = testing::readUntilError(*res->body);
      EXPECT_TRUE(end.is(base::ErrUnexpectedEOF)) << end;
      EXPECT_EQ(got.size(), tc.sent.size());
      EXPECT_TRUE(got == tc.sent);
    }
    EXPECT_TRUE(laterWriteFailed);
  }
}

// Another task can end a handler that waits on a stalled client: the
// request's cutConnection fails its body's read and closes the connection.
TEST(Server, CutConnectionEndsAHandlerBlockedOnTheBody) {
  std::mutex m;
  std::function<void()> cut;
  base::Signal entered;
  base::Signal readFailed;
  auto srv = testing::startServer([&](ResponseWriter&, Request& r) {
    {
      std::lock_guard lock(m);
      cut = r.cutConnection;
    }
    entered.fire();
    char buf[16];
    if (!r.body->read(std::span<char>(buf, sizeof buf))) readFailed.fire();
  });
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  ASSERT_TRUE(entered.waitFor(std::chrono::seconds(5)));
  {
    std::lock_guard lock(m);
    ASSERT_TRUE(cut);
    cut();
  }
  EXPECT_TRUE(readFailed.waitFor(std::chrono::seconds(2)));
  EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(2)));
}

TEST_P(BothServers, HeadAnswersCarryNoBody) {
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)base::writeString(w, "hello"); });
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 5"), std::string::npos) << head;
  auto [h2, b2] = c.readAnswer();  // the next answer follows at once: no body bytes in between
  EXPECT_NE(h2.find("HTTP/1.1 200 OK"), std::string::npos) << h2;
  EXPECT_EQ(b2, "hello");
}

// Sized and chunked request bodies are streamed to the handler.
TEST_P(BothServers, RequestBodies) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    auto all = base::readAll(*r.body);
    ASSERT_TRUE(all.has_value());
    (void)base::writeString(w, fmt::format("{}:{}:{}", r.contentLength, all->size(), *all));
  });
  struct Case {
    std::string request;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "5:5:hello"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n",
       "-1:7:abcdefg"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTrailer: x\r\n\r\n", "-1:0:"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "-1:2:ok"},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "0:0:"},
  };
  RawClient c(srv->port());
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.send(tc.request));
    auto [head, body] = c.readAnswer();
    EXPECT_EQ(body, tc.answer) << tc.request;
  }
}

// Deferred answers handed to the test as their handlers return.
struct DeferredAnswers {
  // Guards `answers`, which handlers append to on the server's tasks while the test reads it.
  std::mutex mutex;
  std::condition_variable added;
  std::vector<std::shared_ptr<DeferredAnswer>> answers;
  void add(std::shared_ptr<DeferredAnswer> a) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(a));
    added.notify_all();
  }
  // The n-th deferred answer (from 0), once its handler has handed it over.
  std::shared_ptr<DeferredAnswer> get(size_t n) {
    std::unique_lock lock(mutex);
    // The predicate is tested before any waiting, so an answer added earlier is returned at once.
    // After 5 seconds without it the caller gets null and has to check for that.
    if (!added.wait_for(lock, 5s, [&] { return answers.size() > n; })) return nullptr;
    // Hands out a second reference and keeps the one in the vector, so an answer is not dropped
    // merely because the test is done with its copy.
    return answers[n];
  }
  // Completes the n-th from a task of its own, as a committing thread would.
  void completeFromAnotherTask(size_t n, std::string_view text) {
    // The thread borrows `a` and `text` by reference, which the join at the end makes possible.
    // Once this returns, `complete` has returned too. On a null answer only this function is left,
    // with the failure recorded.
    auto a = get(n);
    ASSERT_TRUE(a);
    std::thread([&] {
      (void)base::writeString(*a, text);
      a->complete();
    }).join();
  }
};

// A handler for "/defer" (reads the body, defers) and anything else (answers
// its path at once).
Handler deferringHandler(DeferredAnswers& out, std::atomic<int>* plainServed = nullptr) {
  // `out` and `plainServed` are kept as a reference and a pointer, so both must be declared before
  // the server that runs this handler.
  return [&out, plainServed](ResponseWriter& w, Request& r) {
    if (r.path != "/defer") {
      (void)base::writeString(w, r.path);
      if (plainServed) ++*plainServed;
      return;
    }
    (void)base::readAll(*r.body);
    // The body was read to its end first, since `defer` gives null while some of it is unread.
    auto d = w.defer();
    ASSERT_TRUE(d);
    d->header().set("X-Deferred", "yes");
    EXPECT_FALSE(base::writeString(w, "x"));  // the handler's own writer is done with
    // From here the answer lives through the store's reference alone, and the handler returns with
    // nothing sent.
    out.add(std::move(d));
  };
}

// While a deferred answer is open the connection reads and serves its next
// requests, and answers still go out in request order, however their
// completions are ordered; an open answer still goes out after the client
// shut down its sending side.
TEST_P(BothServers, DeferredAnswersKeepRequestOrderWhileLaterRequestsAreServed) {
  DeferredAnswers deferred;
  std::atomic<int> plainServed{0};
  auto srv = startServer(deferringHandler(deferred, &plainServed));
  RawClient c(srv->port());
  const std::string post = "POST /defer HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nbid";
  ASSERT_TRUE(c.send(post + post + "GET /plain HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(deferred.get(1));  // the second was served while the first is open
  deferred.completeFromAnotherTask(1, "second");
  EXPECT_EQ(c.readUntil("HTTP", 200ms), "");  // waits behind the first
  deferred.completeFromAnotherTask(0, "first");
  for (const char* body : {"first", "second"}) {
    auto [head, got] = c.readAnswer();
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Deferred: yes\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
    EXPECT_EQ(got, body);
  }
  EXPECT_EQ(c.readAnswer().second, "/plain");
  EXPECT_EQ(plainServed.load(), 1);

  ASSERT_TRUE(c.send(post));
  ASSERT_TRUE(deferred.get(2));
  c.shutdownWrite();
  deferred.completeFromAnotherTask(2, "third");
  EXPECT_EQ(c.readAnswer().second, "third");
  EXPECT_TRUE(c.closedByPeer());
}

// A deferred answer's context stays live while its client waits and is
// cancelled once the client goes away, so that its holder can give it up.
TEST_P(BothServers, DeferredAnswerContextEndsWhenTheClientGoes) {
  DeferredAnswers deferred;
  auto srv = startServer(deferringHandler(deferred));
  std::shared_ptr<DeferredAnswer> held;
  {
    RawClient c(srv->port());
    ASSERT_TRUE(c.send("POST /defer HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
    held = deferred.get(0);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->context().done().waitFor(50ms));
  }
  EXPECT_TRUE(held->context().done().waitFor(5s));
  held->complete();
}

// `defer` is refused (the handler answers as usual) when the answer cannot
// wait in line: the body is not read to its end, the connection closes
// after the answer, or part of the answer is out already.
TEST_P(BothServers, DeferIsRefusedWhenTheAnswerCannotWaitInLine) {
  struct Case {
    const char* name;
    std::string request;
    bool readBody;
    bool flushFirst;
  };
  const std::string body = "Content-Length: 5\r\n\r\nhello";
  for (const Case& tc : {Case{"body unread", "POST / HTTP/1.1\r\nHost: h\r\n" + body, false, false},
                         Case{"connection closes", "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + body, true,
                              false},
                         Case{"HTTP/1.0", "POST / HTTP/1.0\r\n" + body, true, false},
                         Case{"partly sent", "POST / HTTP/1.1\r\nHost: h\r\n" + body, true, true}}) {
    // The event server reads every body before its handler and sends
    // nothing before the handler returns: it defers in these cases.
    if (eventServer() && (!tc.readBody || tc.flushFirst)) continue;
    SCOPED_TRACE(tc.name);
    std::atomic<bool> refused{false};
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
      if (tc.readBody) (void)base::readAll(*r.body);
      if (tc.flushFirst) (void)w.flush();
      refused = w.defer() == nullptr;
      (void)base::writeString(w, "as usual");
    });
    RawClient c(srv->port());
    ASSERT_TRUE(c.send(tc.request));
    EXPECT_EQ(c.readAnswer().second, "as usual");
    EXPECT_TRUE(refused.load());
  }
}

// A deferred answer dropped without being completed answers 500 (never a
// success) and the connection goes on; one given up with `abort` ends the
// connection after the answers before it, without an answer of its own; one
// larger than 16 KiB cannot be written.
TEST_P(BothServers, DeferredAnswersDroppedGivenUpOrTooLarge) {
  DeferredAnswers deferred;
  auto srv = startServer(deferringHandler(deferred));
  RawClient c(srv->port());
  const std::string post = "POST /defer HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(c.send(post));
  {
    auto a = deferred.get(0);
    ASSERT_TRUE(a);
    EXPECT_FALSE(base::writeString(*a, std::string(16 * 1024 + 1, 'x')));
    EXPECT_FALSE(a->flush());
    std::lock_guard lock(deferred.mutex);
    deferred.answers[0].reset();
  }
  EXPECT_NE(c.readAnswer().first.find("HTTP/1.1 500 "), std::string::npos);

  ASSERT_TRUE(c.send(post + post));
  ASSERT_TRUE(deferred.get(2));
  deferred.get(1)->abort();
  deferred.get(1)->complete();
  deferred.completeFromAnotherTask(2, "after the abort");
  EXPECT_EQ(c.readUntil("HTTP", 200ms), "");
  EXPECT_TRUE(c.closedByPeer());
}

// The server's end of a connection of this process: the socket whose peer
// is `client`'s end; -1 if none.
int serverEndOf(int client) {
  sockaddr_storage mine{}, peer{};
  socklen_t len = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  // The search starts after the three standard streams. Numbers that are closed, not sockets or
  // not connected make `getpeername` fail and are passed over.
  for (int fd = 3; fd < 4096; ++fd) {
    // Set anew on each turn because `getpeername` overwrites it with the size of the address it
    // found.
    socklen_t plen = sizeof peer;
    if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (plen == len && std::memcmp(&peer, &mine, len) == 0) return fd;
  }
  return -1;
}

// A client that reads each answer before it sends the next request, on a
// connection whose buffers are smaller than an answer: what the socket did
// not take when an answer was completed is written by the connection's task
// while it waits for that next request.
TEST_P(BothServers, DeferredAnswersTheSocketCannotTakeAtOnceReachAClientWaitingForThem) {
  DeferredAnswers deferred;
  auto srv = startServer(deferringHandler(deferred));
  RawClient c(srv->port(), /*receiveBuffer=*/1024);
  ASSERT_TRUE(c.send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.readAnswer().second, "/plain");  // the server's end exists now
  int serverEnd = serverEndOf(c.fd());
  ASSERT_GE(serverEnd, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(serverEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string text(16 * 1024, 'd');
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(c.send("POST /defer HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
    deferred.completeFromAnotherTask(i, text);
    EXPECT_EQ(c.readAnswer().second, text) << i;
  }
}

TEST(Server, UnreadBodyIsDrainedOrConnectionClosed) {
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)base::writeString(w, "ignored"); });
  {
    RawClient c(srv->port());
    // The second request follows the 10 body bytes directly. If they were not skipped, the server
    // would find "0123456789GET" where a request line should begin.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c.readAnswer().second, "ignored");
    EXPECT_EQ(c.readAnswer().second, "ignored");  // the small body was skipped, the connection kept
  }
  {
    RawClient c(srv->port());
    // 7 of the 100000000 declared bytes are sent, so the rest is neither at hand nor worth waiting
    // for.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\npartial"));
    auto [head, body] = c.readAnswer();
    EXPECT_EQ(body, "ignored");
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;  // too much to skip: said in the answer
    c.shutdownWrite();
    EXPECT_TRUE(c.closedByPeer());
  }
}

// A client that sent its whole body reads from the answer whether the
// connection carries its next request: an answer on a connection that is to
// close says so, so that a pooling client never loses its next request.
TEST(Server, AnswerSaysCloseWhenTheUnreadBodyIsTooLongToSkip) {
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)base::writeString(w, "ignored"); });
  // Sends the whole body as one chunk with its size in hex: 10240 becomes "2800" and 1048576
  // becomes "100000".
  auto chunked = [](size_t n) {
    return fmt::format("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", n,
                       std::string(n, 'c'));
  };
  auto sized = [](size_t n) {
    return fmt::format("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}", n, std::string(n, 's'));
  };
  struct Case {
    std::string name;
    std::string request;
    bool closes;
  } cases[] = {
      {"small body of declared length", sized(10 * 1024), false},
      {"large body of declared length", sized(1 << 20), true},
      {"small chunked body", chunked(10 * 1024), false},
      {"large chunked body", chunked(1 << 20), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv->port());
    // Sent from a task of its own: the server may stop reading before the end.
    auto sender = base::spawn("sender", [&] { (void)c.send(tc.request + "GET / HTTP/1.1\r\nHost: h\r\n\r\n"); });
    auto [head, body] = c.readAnswer();
    EXPECT_EQ(body, "ignored");
    EXPECT_EQ(head.find("Connection: close\r\n") != std::string::npos, tc.closes) << head;
    if (!tc.closes) {
      EXPECT_EQ(c.readAnswer().second, "ignored");  // the next request on the same connection
    }
    // Tells the server that no further request is coming, so the connections kept open in the two
    // small cases end here as well.
    c.shutdownWrite();
    EXPECT_TRUE(c.closedByPeer());
    // The sender uses `c` and `tc` by reference, so it has to finish before this pass destroys the
    // client.
    sender.join();
  }
}

TEST(Server, ExpectContinueIsAnsweredOnFirstBodyRead) {
  base::Signal reading;
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      auto all = base::readAll(*r.body);
      (void)base::writeString(w, all ? *all : "error");
    } else {
      w.writeHeader(413);
    }
  });
  {
    RawClient c(srv->port());
    ASSERT_TRUE(c.send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // The comparison is exact: the interim answer is a status line and a blank line, with no
    // headers. The body is sent only after it, so the handler's read must have triggered it.
    EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("data"));
    EXPECT_EQ(c.readAnswer().second, "data");
  }
  {
    RawClient c(srv->port());
    ASSERT_TRUE(c.send("POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    std::string head = c.readUntil("\r\n\r\n");
    EXPECT_NE(head.find("HTTP/1.1 413"), std::string::npos) << head;  // no 100 before it
    EXPECT_TRUE(c.closedByPeer());  // the body was never asked for: the connection ends
  }
  {
    RawClient c(srv->port());
    ASSERT_TRUE(c.send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: something-else\r\n\r\n"));
    // `rfind` with position 0 can match only at the start, so a result of 0 means "begins with".
    // An expectation other than 100-continue is turned down with 417 and the connection ends.
    EXPECT_EQ(c.readUntil("\r\n").rfind("HTTP/1.1 417 Expectation Failed", 0), 0u);
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_P(BothServers, MalformedRequestsGet400WithoutHandler) {
  std::atomic<int> calls{0};
  auto srv = startServer([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)base::writeString(w, "x");
  });
  std::vector<std::string> bad = {
      "NONSENSE\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",                            // no Host
      "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n",    // no colon
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/2.7\r\nHost: h\r\n\r\n",
      "GET noslash HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",  // malformed escape in the path
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      // Any transfer coding but a lone "chunked": the body's end would be
      // guessed, and the rest taken for another request.
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc",
  };
  for (const auto& req : bad) {
    RawClient c(srv->port());
    ASSERT_TRUE(c.send(req));
    std::string head = c.readUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << req << " -> " << head;
    EXPECT_TRUE(c.closedByPeer()) << req;
  }
  EXPECT_EQ(calls.load(), 0);
}

// The head is well formed, so the handler does run. The size line "zz" is not hex and surfaces as
// an error of the body read, and the 400 is the handler's own answer.
TEST(Server, BadChunkInBodyIsAReadError) {
  base::Error seen;
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    auto all = base::readAll(*r.body);
    if (!all) seen = all.error();
    w.writeHeader(400);
  });
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  EXPECT_NE(c.readUntil("\r\n\r\n").find("400"), std::string::npos);
  EXPECT_TRUE(c.closedByPeer());
  // Looked at after the close, by which time the handler has stored its error and answered.
  EXPECT_TRUE(static_cast<bool>(seen));
}

TEST_P(BothServers, HeaderTooLargeGets431AndClose) {
  ServerOptions o;
  o.maxHeaderBytes = 4096;
  std::atomic<int> calls{0};
  auto srv = startServer([&](ResponseWriter&, Request&) { ++calls; }, o);
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n"));
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << head;
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(calls.load(), 0);
}

TEST_P(BothServers, ClientGoingAwayCancelsTheContext) {
  base::Signal started, cancelled;
  base::Error reason;
  auto srv = startServer([&](ResponseWriter&, Request& r) {
    started.fire();
    if (r.context.done().waitFor(10s)) {
      reason = r.context.err();
      cancelled.fire();
    }
  });
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.waitFor(5s));
  EXPECT_FALSE(cancelled.fired());
  c.close();
  EXPECT_TRUE(cancelled.waitFor(5s));
  EXPECT_TRUE(static_cast<bool>(reason));
}

// The close watch is registered once per connection and armed per request:
// a later request on a kept-alive connection is cancelled all the same, also
// when the client only shuts down its sending side.
TEST_P(BothServers, ClientGoingAwayCancelsALaterRequestOfAKeptAliveConnection) {
  struct Case {
    const char* name;
    bool halfClose;
  };
  for (const Case& tc : {Case{"close", false}, Case{"shutdown of the sending side", true}}) {
    SCOPED_TRACE(tc.name);
    base::Signal started, cancelled;
    auto srv = startServer([&](ResponseWriter& w, Request& r) {
      if (r.path == "/fast") {
        (void)base::writeString(w, "fast");
        return;
      }
      started.fire();
      if (r.context.done().waitFor(10s) && r.context.err().is(ErrClientDisconnected)) cancelled.fire();
    });
    RawClient c(srv->port());
    ASSERT_TRUE(c.send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto [head, body] = c.readAnswer();
    EXPECT_EQ(body, "fast");
    ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(started.waitFor(5s));
    EXPECT_FALSE(cancelled.fired());
    if (tc.halfClose) {
      c.shutdownWrite();
    } else {
      c.close();
    }
    EXPECT_TRUE(cancelled.waitFor(5s));
  }
}

TEST(Server, ClientGoingAwayMidUploadCancelsTheContext) {
  base::Signal done;
  base::Error readErr;
  bool ctxCancelled = false;
  auto srv = startServer([&](ResponseWriter&, Request& r) {
    auto all = base::readAll(*r.body);
    if (!all) readErr = all.error();
    // Waits instead of testing once, since the read error may reach the handler before the context
    // is cancelled.
    ctxCancelled = r.context.done().waitFor(5s);
    done.fire();
  });
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nonly a part"));
  c.close();
  // Longer than the handler's own 5-second wait, so a missing cancellation is reported by the
  // check on `ctxCancelled`. `done` fires last, after both plain variables have been set.
  ASSERT_TRUE(done.waitFor(10s));
  EXPECT_TRUE(readErr.is(base::ErrUnexpectedEOF)) << readErr;
  EXPECT_TRUE(ctxCancelled);
}

TEST(Server, ReadTimeoutClosesAStalledRequest) {
  ServerOptions o;
  o.readTimeout = 300ms;
  std::atomic<int> calls{0};
  base::Error bodyErr;
  base::Signal bodyDone;
  auto srv = startServer(
      [&](ResponseWriter&, Request& r) {
        ++calls;
        auto all = base::readAll(*r.body);
        if (!all) bodyErr = all.error();
        bodyDone.fire();
      },
      o);
  {
    RawClient c(srv->port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost"));  // stalls inside the header
    EXPECT_TRUE(c.closedByPeer(5s));
    auto took = std::chrono::steady_clock::now() - t0;
    // Allows 50 ms less than the timeout, because `t0` is taken after connecting and the server's
    // clock may already be running by then.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
  {
    RawClient c(srv->port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"));  // stalls in the body
    ASSERT_TRUE(bodyDone.waitFor(5s));
    // The client is still connected, so the read ends with a timeout here, not with the unexpected
    // end that a lost client gives.
    EXPECT_TRUE(bodyErr.is(ErrTimeout)) << bodyErr;
    EXPECT_TRUE(c.closedByPeer(5s));
  }
  // Only the second connection counts: the first stalled inside its header and did not reach the
  // handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, WriteTimeoutEndsAnAnswerNobodyReads) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  base::Error writeErr;
  base::Signal done;
  auto srv = startServer(
      [&](ResponseWriter& w, Request&) {
        std::string piece(1 << 20, 'z');
        // Up to 1024 pieces of 1 MiB make 1 GiB, more than the socket buffers on both sides hold,
        // so some write has to block until the timeout. The bound keeps the loop finite if no
        // error comes, and `writeErr` then stays empty and fails the check.
        for (int i = 0; i < 1024; ++i) {
          if (auto r = base::writeString(w, piece); !r) {
            writeErr = r.error();
            break;
          }
        }
        done.fire();
      },
      o);
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));  // and never reads
  ASSERT_TRUE(done.waitFor(10s));
  EXPECT_TRUE(writeErr.is(ErrTimeout)) << writeErr;
}

TEST_P(BothServers, HandlerFaultEndsOnlyThatConnection) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    if (r.path == "/fault") base::fault("broken invariant");
    if (r.path == "/throw") throw std::runtime_error("boom");
    (void)base::writeString(w, "fine");
  });
  for (const char* path : {"/fault", "/throw"}) {
    RawClient c(srv->port());
    ASSERT_TRUE(c.send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path)));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(c.pending(), "");
  }
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.readAnswer().second, "fine");
}

TEST_P(BothServers, StopCutsConnectionsCancelsHandlersAndJoinsTasks) {
  size_t before = base::runningTaskCount();
  base::Signal started;
  std::atomic<bool> sawCancel{false};
  auto srv = startServer([&](ResponseWriter&, Request& r) {
    started.fire();
    sawCancel = r.context.done().waitFor(10s);
  });
  RawClient idle(srv->port());  // an idle keep-alive connection
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.waitFor(5s));
  RawClient other(srv->port());
  auto t0 = std::chrono::steady_clock::now();
  srv->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(sawCancel.load());
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(other.closedByPeer());
  srv.reset();
  EXPECT_EQ(base::runningTaskCount(), before);
}

// A connection counts from its accept until its task ends: an answered
// kept-alive connection stays counted, a closed one leaves.
TEST_P(BothServers, OpenConnectionsCountsServedConnections) {
  auto srv = startServer([](ResponseWriter& w, Request&) { (void)base::writeString(w, "ok"); });
  EXPECT_EQ(srv->openConnections(), 0u);
  RawClient a(srv->port()), b(srv->port());
  for (RawClient* c : {&a, &b}) {
    ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c->readAnswer().second, "ok");
  }
  EXPECT_EQ(srv->openConnections(), 2u);
  a.close();
  auto end = std::chrono::steady_clock::now() + 5s;
  while (srv->openConnections() != 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv->openConnections(), 1u);
  srv->stop();
  EXPECT_EQ(srv->openConnections(), 0u);
}

TEST(Server, ListenFailureIsReportedAtOnce) {
  auto first = startServer([](ResponseWriter&, Request&) {});
  Server second([](ResponseWriter&, Request&) {});
  // `first` still holds the port, so the failure has to come from `listen` itself and carry the
  // system's reason.
  auto r = second.listen("127.0.0.1", first->port());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("address already in use"), std::string::npos) << r.error();
  Server third([](ResponseWriter&, Request&) {});
  // The top-level name "invalid" is reserved and does not resolve, so this fails on the address
  // and not on the port.
  EXPECT_FALSE(third.listen("no-such-interface.invalid", 0).has_value());
  EXPECT_FALSE(third.serve().has_value());  // not listening
}

TEST_P(BothServers, RequestFieldsAreFilledIn) {
  Request seen;
  auto srv = startServer([&](ResponseWriter&, Request& r) {
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.rawPath = r.rawPath;
    seen.rawQuery = r.rawQuery;
    seen.host = r.host;
    seen.remoteAddr = r.remoteAddr;
    seen.header = r.header;
  });
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("PUT /x%2Fy/z?q=%20 HTTP/1.1\r\nHost: example:1\r\nX-A: 1\r\nx-a: 2\r\n\r\n"));
  c.readAnswer();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/x%2Fy/z?q=%20");
  EXPECT_EQ(seen.path, "/x/y/z");
  EXPECT_EQ(seen.rawPath, "/x%2Fy/z");
  EXPECT_EQ(seen.rawQuery, "q=%20");
  EXPECT_EQ(seen.host, "example:1");
  EXPECT_EQ(seen.remoteAddr.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(seen.header.values("X-A"), (std::vector<std::string>{"1", "2"}));
}

TEST_P(BothServers, QueryReachesTheHandlerAsSentEvenWithAMalformedEscape) {
  std::string seenQuery;
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    seenQuery = r.rawQuery;
    (void)base::writeString(w, "ok");
  });
  for (std::string query : {"price=mBTC+1&ref=100%", "a=%zz", "", "x=%41"}) {
    RawClient c(srv->port());
    ASSERT_TRUE(c.send("GET /buy/x?" + query + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string head = c.readUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << query << " -> " << head;
    EXPECT_EQ(seenQuery, query);
  }
}

TEST_P(BothServers, PlainTextErrorAnswer) {
  auto srv = startServer([](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "999");
    writeError(w, "Access only allowed from loopback interface", 403);
  });
  RawClient c(srv->port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto [head, body] = c.readAnswer();
  EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_EQ(body, "Access only allowed from loopback interface\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, BothServers, ::testing::Values(ServerKind::Threaded, ServerKind::Event),
                         BothServers::kindName);

}  // namespace
}  // namespace fenwox::net
