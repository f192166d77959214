/*
 * Checks the HTTP client against real sockets: requests go through a Client and a Transport to an
 * in-process server, or to one end of a socket pair on which the test plays the server with raw
 * bytes. The raw tests replace the transport's dial function, so the URL's host is never looked up
 * and the answer can be cut, dropped or malformed at a chosen byte. Handlers, body feeders and raw
 * peers run beside the test's own task, hence the signals, atomics and joins around what they
 * share. Time-out tests use a lower bound slightly under the limit and an upper bound well under
 * the time the server or the overall limit would take.
 */
#include "net/client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/pipe.h"
#include "base/signal.h"
#include "base/task.h"
#include "net/reply.h"
#include "net/test_util.h"
#include "testing/loopback_listener.h"

namespace fenwox::net {
namespace {

using namespace std::chrono_literals;
using testing::startServer;
using testing::urlOf;

// Pairs a transport with the number of connections it has opened, so that a test can tell a reused
// connection from a new one.
struct Counting {
  std::shared_ptr<Transport> transport;
  // Lives on the heap because the transport's hook shares it, and is atomic because a connection
  // may be opened by a task other than the one that reads the count.
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
};

// Builds a pooling transport whose onConnect hook counts. A hook already present in the options
// passed in is replaced.
Counting countingTransport(TransportOptions o = {}) {
  Counting c;
  // The hook captures this copy of the shared pointer by value and not a reference to the local
  // struct, so the counter stays valid however long the transport keeps the hook.
  auto opened = c.opened;
  o.onConnect = [opened](const std::shared_ptr<Conn>&) { ++*opened; };
  c.transport = Transport::make(std::move(o));
  return c;
}

// Covers how a URL is split into the fields the transport sends, and at which stage a bad request
// is turned away: in makeRequest, or only in roundTrip.
TEST(Client, MakeRequestParsesAndRejects) {
  auto r = makeRequest("POST", "http://example.org:8080/a%20b?x=1&y", std::make_shared<base::StringReader>("body"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->host, "example.org");
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->hostHeader, "example.org:8080");
  EXPECT_EQ(r->target, "/a%20b?x=1&y");
  EXPECT_EQ(r->body.length(), 4);
  // The brackets belong to the URL syntax only, so the host comes out bare, as an address to dial.
  // Without a port in the URL, 80 is used.
  auto v6 = makeRequest("GET", "http://[::1]/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 80);
  // An empty path must become "/", since a request line needs a target.
  EXPECT_EQ(makeRequest("GET", "http://h")->target, "/");
  EXPECT_FALSE(makeRequest("GET", "not a url").has_value());
  EXPECT_FALSE(makeRequest("GET", "/relative").has_value());
  EXPECT_FALSE(makeRequest("BAD METHOD", "http://h/").has_value());
  // The scheme is not judged while parsing: https yields a valid request, and the transport
  // refuses it with its own message instead of an error from dialing "h".
  auto https = makeRequest("GET", "https://h/");
  ASSERT_TRUE(https.has_value());
  auto rt = Transport::make()->roundTrip(*https);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().message(), "unsupported protocol scheme \"https\"");
}

// The kind of a request body follows from its type: a text or a text stream
// is in memory with its length, a Closer is closed, a plain Reader never.
TEST(Client, RequestBodyKindFollowsItsType) {
  auto [pipeReader, pipeWriter] = base::makePipe();
  // Shared ownership lets three of the cases below refer to the same pipe, once under its own
  // type, once with a length and once as a plain Reader.
  std::shared_ptr<base::PipeReader> pipe(std::move(pipeReader));
  struct Case {
    const char* name;
    RequestBody body;
    bool empty;
    int64_t length;
    bool inMemory;
    bool closable;
  };
  // A missing body and an empty text both count as empty, yet differ in length: -1 for no body, 0
  // for a text of no bytes. For the last row the static type decides: the same pipe object loses
  // its closable property once it is passed as a Reader.
  std::vector<Case> cases = {
      {"none", RequestBody(), true, -1, false, false},
      {"null", RequestBody(nullptr), true, -1, false, false},
      {"text", RequestBody(std::string("abc")), false, 3, true, false},
      {"empty text", RequestBody(std::string()), true, 0, true, false},
      {"text stream", RequestBody(std::make_shared<base::StringReader>("four")), false, 4, true, false},
      {"owned text stream", RequestBody(std::make_shared<base::OwnedStringReader>("five!")), false, 5, true, false},
      {"pipe", RequestBody(pipe), false, -1, false, true},
      {"pipe of a known length", RequestBody(pipe, 7), false, 7, false, true},
      {"pipe seen as a plain Reader", RequestBody(std::shared_ptr<base::Reader>(pipe)), false, -1, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.body.empty(), tc.empty);
    EXPECT_EQ(tc.body.length(), tc.length);
    EXPECT_EQ(tc.body.inMemory(), tc.inMemory);
    EXPECT_EQ(tc.body.closable(), tc.closable);
  }
  // Only the closable kind closes the pipe: the writer then sees it closed.
  cases[8].body.close();
  // The rows are addressed by position: 6 is "pipe", 8 is "pipe seen as a plain Reader". A row
  // inserted above them shifts these numbers.
  cases[6].body.close();
  EXPECT_FALSE(base::writeString(*pipeWriter, "x").has_value());
}

// A small body in memory goes out with the header, read by the caller's own
// task: no task per request. A larger one, or any other stream, is sent by a
// task of the exchange while the answer is read.
TEST(Client, SmallBodyInMemoryIsSentWithoutATaskOfItsOwn) {
  // Records the task that reads it.
  struct TextStream : base::StringReader {
    using StringReader::StringReader;
    // Notes the reading thread on each call, so the last read decides what the test sees.
    base::Result<size_t> read(std::span<char> buf) override {
      readBy = std::this_thread::get_id();
      return StringReader::read(buf);
    }
    std::thread::id readBy;
  };
  // Derives from Reader and keeps the text as a member, because deriving from StringReader would
  // make it count as a body in memory. Its length therefore has to be passed to RequestBody
  // separately.
  struct Stream : base::Reader {
    explicit Stream(std::string_view s) : text(s) {}
    base::Result<size_t> read(std::span<char> buf) override {
      readBy = std::this_thread::get_id();
      return text.read(buf);
    }
    base::StringReader text;
    std::thread::id readBy;
  };
  // Answers with the announced length and the number of bytes that arrived, so one comparison
  // checks both: a body of 1 KiB gives "1024 1024".
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    auto all = base::readAll(*r.body);
    (void)base::writeString(w, fmt::format("{} {}", r.contentLength, all ? all->size() : 0));
  });
  Client client(Transport::make());
  const std::string small(1024, 's'), large(64 * 1024, 'l');
  // The text is held by reference; the strings it names are declared before the loop and outlive
  // the cases.
  struct Case {
    const char* name;
    const std::string& text;
    bool inMemory;
    bool onCallersTask;
  };
  // Two properties are varied apart from each other. 1024 bytes in memory are read on this thread;
  // 65536 bytes in memory are not, because of their size, and 1024 bytes from a stream are not,
  // because of their kind.
  for (const Case& tc : {Case{"1 KiB in memory", small, true, true}, Case{"64 KiB in memory", large, true, false},
                         Case{"1 KiB stream", small, false, false}}) {
    SCOPED_TRACE(tc.name);
    auto text = std::make_shared<TextStream>(tc.text);
    auto stream = std::make_shared<Stream>(tc.text);
    RequestBody body = tc.inMemory ? RequestBody(text) : RequestBody(stream, static_cast<int64_t>(tc.text.size()));
    auto res = client.post(urlOf(*srv, "/"), "application/octet-stream", body);
    ASSERT_TRUE(res) << res.err();
    EXPECT_EQ(*base::readAll(*res->body), fmt::format("{0} {0}", tc.text.size()));
    // Looked at only after the answer has been read: the handler answers once it has read the
    // whole body, so the reads that set this value have happened by then.
    auto readBy = tc.inMemory ? text->readBy : stream->readBy;
    EXPECT_EQ(readBy == std::this_thread::get_id(), tc.onCallersTask);
  }
}

// A result gives its answer only when it has one; a redirect has both.
TEST(Client, ResultGivesAnAnswerOnlyWhenItHasOne) {
  auto failed = ClientResult::failed(base::Error::make("no route"));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(failed.hasResponse());
  EXPECT_EQ(failed.err().message(), "no route");
  // All three ways to the missing answer must raise a Fault, because returning a reference into an
  // empty optional would be undefined behaviour.
  EXPECT_THROW(failed.response(), base::Fault);
  EXPECT_THROW((void)failed->status, base::Fault);
  EXPECT_THROW((void)*failed, base::Fault);
  Response r;
  r.status = 303;
  auto redirected = ClientResult::answered(std::move(r), base::Error::wrapping("Redirect encountered in request GET /x", ErrRedirect));
  // False although an answer is present: the conversion looks at the error alone. Code that wants
  // the 3xx answer has to ask hasResponse.
  EXPECT_FALSE(redirected);
  ASSERT_TRUE(redirected.hasResponse());
  EXPECT_EQ(redirected->status, 303);
  EXPECT_TRUE(redirected.err().is(ErrRedirect));
}

// Sends three requests one after the other and expects them to share a single connection.
TEST(Client, GetReusesPooledConnection) {
  auto srv = startServer([](ResponseWriter& w, Request& r) { (void)base::writeString(w, "got " + r.path); });
  auto t = countingTransport();
  Client client(t.transport);
  for (int i = 0; i < 3; ++i) {
    auto res = client.get(urlOf(*srv, "/n" + std::to_string(i)));
    ASSERT_TRUE(res) << res.err();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->statusText, "200 OK");
    // "got /n0" has 7 characters, and the number stays a single digit through the loop.
    EXPECT_EQ(res->contentLength, 7);
    // Reading to the end is what puts the connection back into the pool. Without it the next round
    // would have to dial and the count below would exceed 1.
    auto body = base::readAll(*res->body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "got /n" + std::to_string(i));
  }
  EXPECT_EQ(t.opened->load(), 1);
  EXPECT_EQ(t.transport->idleCount(), 1u);
  // A connection the server closed while idle is not reused blindly.
  srv->stop();
  srv = startServer([](ResponseWriter& w, Request&) { (void)base::writeString(w, "again"); });
  auto res = client.get(urlOf(*srv, "/"));
  ASSERT_TRUE(res) << res.err();
  EXPECT_EQ(*base::readAll(*res->body), "again");
}

// Sends a body of known length and one of unknown length, and reads back answers larger than the
// server buffers.
TEST(Client, BodiesBothWaysChunkedAndSized) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    auto all = base::readAll(*r.body);
    ASSERT_TRUE(all.has_value());
    // Reports how the request was framed as the server saw it: the length for a text in memory, -1
    // for a pipe.
    w.header().set("X-Length", std::to_string(r.contentLength));
    if (r.path == "/big") {
      for (int i = 0; i < 10; ++i) (void)base::writeString(w, *all);  // chunked answer
    } else {
      (void)base::writeString(w, *all);
    }
  });
  Client client(Transport::make());
  std::string payload(50000, 'p');
  // Overwrites one byte in seven with a changing letter (index 0 gives 'a', 7 gives 'h', 14 gives
  // 'o'), so that lost, repeated or swapped pieces show up in the comparison, which a run of equal
  // bytes would hide.
  for (int i = 0; i < 50000; i += 7) payload[i] = static_cast<char>('a' + i % 26);
  {
    auto res = client.post(urlOf(*srv, "/small"), "text/plain", std::make_shared<base::StringReader>(payload));
    ASSERT_TRUE(res) << res.err();
    EXPECT_EQ(res->header.get("X-Length"), "50000");
    EXPECT_EQ(res->contentLength, -1);  // more than the server buffers: chunked
    EXPECT_EQ(*base::readAll(*res->body), payload);
  }
  {
    auto [reader, writer] = base::makePipe();
    std::shared_ptr<base::PipeWriter> w(std::move(writer));
    // Fed from a task of its own, since the post below has to consume the pipe while it is being
    // filled. The handler answers only after the end of the body, so the close is needed for the
    // post to return.
    auto feed = base::spawn("feed", [&, w] {
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(base::writeString(*w, payload).has_value());
      ASSERT_TRUE(w->close().has_value());
    });
    auto res = client.post(urlOf(*srv, "/big"), "text/plain", std::shared_ptr<base::PipeReader>(std::move(reader)));
    ASSERT_TRUE(res) << res.err();
    EXPECT_EQ(res->header.get("X-Length"), "-1");  // sent chunked
    auto body = base::readAll(*res->body);
    ASSERT_TRUE(body.has_value());
    // The pipe carries 5 payloads and the handler writes the result 10 times: 50 times 50000
    // bytes, 2500000 in all.
    EXPECT_EQ(body->size(), payload.size() * 50);
  }
}

// Runs the redirect rule over five status codes; the handler takes the code to send from the path.
TEST(Client, RedirectsAreNotFollowed) {
  std::atomic<int> calls{0};
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    ++calls;
    // "/301" without its first character is "301".
    int code = std::stoi(r.path.substr(1));
    w.header().set("Location", "/elsewhere");
    w.writeHeader(code);
    (void)base::writeString(w, "moved");
  });
  Client client(Transport::make());
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    auto res = client.get(urlOf(*srv, fmt::format("/{}", code)));
    ASSERT_TRUE(res.hasResponse());
    ASSERT_TRUE(static_cast<bool>(res.err()));
    EXPECT_TRUE(res.err().is(ErrRedirect));
    // The message names the target and not the requested URL: the relative Location is resolved
    // against the request, giving an absolute URL on the same server.
    EXPECT_EQ(res.err().message(), "Redirect encountered in request GET " + urlOf(*srv, "/elsewhere"));
    EXPECT_EQ(res->status, code);
    EXPECT_EQ(res->header.get("Location"), "/elsewhere");
    // The error does not consume the answer, so its body can still be read in full.
    EXPECT_EQ(*base::readAll(*res->body), "moved");
  }
  EXPECT_EQ(calls.load(), 5);  // nothing asked for "/elsewhere"
}

TEST(Client, ResponseHeaderTimeout) {
  base::Signal release;
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    // Waits far beyond the client's limit but returns early once the request's context is done, so
    // the handler need not sit out the 5 s after the client has given up.
    if (r.path == "/slow") r.context.done().waitFor(5s);
    (void)base::writeString(w, "late");
  });
  TransportOptions o;
  o.responseHeaderTimeout = 200ms;
  Client client(Transport::make(o));
  auto t0 = std::chrono::steady_clock::now();
  auto res = client.get(urlOf(*srv, "/slow"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(res.hasResponse());
  EXPECT_NE(res.err().message().find("timeout awaiting response headers"), std::string::npos) << res.err();
  // 180 ms leaves some slack under the 200 ms limit. The upper bound of 2 s is below the handler's
  // 5 s, so passing means that the client did not wait for the server.
  EXPECT_GE(took, 180ms);
  EXPECT_LT(took, 2s);
  // The timed-out exchange must not spoil the transport: the next request on the same client
  // succeeds.
  auto fast = client.get(urlOf(*srv, "/fast"));
  ASSERT_TRUE(fast) << fast.err();
}

// A request that allows the server extra time for its header (a held poll)
// gets it on the same transport; the others keep the transport's time-out.
TEST(Client, ExtraHeaderWaitOfOneRequest) {
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    // 400 ms lies between the two limits under test: beyond the transport's 200 ms, within the 200
    // ms + 2 s = 2.2 s of the request that asks for more.
    if (r.path == "/held") r.context.done().waitFor(400ms);
    (void)base::writeString(w, "answer");
  });
  TransportOptions o;
  o.responseHeaderTimeout = 200ms;
  Client client(Transport::make(o));
  auto req = makeRequest("GET", urlOf(*srv, "/held"));
  ASSERT_TRUE(req);
  req->extraHeaderWait = 2s;
  auto held = client.Do(std::move(*req));
  ASSERT_TRUE(held) << held.err();
  EXPECT_EQ(*base::readAll(*held->body), "answer");
  // Same path, same client, but no extra wait: 400 ms now exceeds 200 ms and the request fails,
  // which shows that the allowance did not stick to the transport.
  auto plain = client.get(urlOf(*srv, "/held"));
  EXPECT_FALSE(plain.hasResponse());
}

TEST(Client, ResponseHeaderClockStartsAfterTheBodyIsSent) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    auto all = base::readAll(*r.body);
    (void)base::writeString(w, std::to_string(all ? all->size() : 0));
  });
  TransportOptions o;
  // Shorter than the 500 ms the body takes to send. A clock started with the request's header
  // would run out before the body is complete.
  o.responseHeaderTimeout = 200ms;
  Client client(Transport::make(o));
  auto [reader, writer] = base::makePipe();
  std::shared_ptr<base::PipeWriter> w(std::move(writer));
  auto feed = base::spawn("slow feed", [w] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(100ms);  // a slow sender: 500 ms in all
      (void)base::writeString(*w, "piece");
    }
    (void)w->close();
  });
  auto res = client.post(urlOf(*srv, "/"), "text/plain", std::shared_ptr<base::PipeReader>(std::move(reader)));
  ASSERT_TRUE(res) << res.err();
  // Five times the 5 bytes of "piece"; the full count also shows that the slow body was not cut.
  EXPECT_EQ(*base::readAll(*res->body), "25");
}

TEST(Client, OverallTimeoutCoversTheBody) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    (void)base::writeString(w, "start");
    (void)w.flush();
    // Header and first bytes are already flushed, so the answer has begun but does not end. The
    // client's limit then strikes while the body is read and not while waiting for the header.
    r.context.done().waitFor(5s);
  });
  Client client(Transport::make(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto res = client.get(urlOf(*srv, "/"));
  // The call itself succeeds, because the header arrives well within the 300 ms. The time-out
  // shows only in the read that follows.
  ASSERT_TRUE(res) << res.err();
  auto body = base::readAll(*res->body);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().is(ErrTimeout)) << body.error();
  auto took = std::chrono::steady_clock::now() - t0;
  // The clock was started before the request was sent, so the time for the header counts towards
  // the limit too.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(Client, ContextCancelCutsTheExchange) {
  base::Signal started;
  auto srv = startServer([&](ResponseWriter&, Request& r) {
    // Tells the canceller that the request has reached the handler. Cancelling earlier could hit
    // the dial or the sending instead of the wait for the answer.
    started.fire();
    r.context.done().waitFor(5s);
  });
  Client client(Transport::make());
  auto req = makeRequest("GET", urlOf(*srv, "/"));
  ASSERT_TRUE(req.has_value());
  base::Context ctx;
  // The request gets a copy while the test cancels the original, so the test relies on copies of a
  // context sharing their state.
  req->context = ctx;
  auto canceller = base::spawn("cancel", [&] {
    started.wait();
    ctx.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto res = client.Do(std::move(*req));
  EXPECT_FALSE(res.hasResponse());
  // The cancel works by cutting the connection, yet the caller must see the cancellation and not
  // the read error that the cut produces.
  EXPECT_TRUE(res.err().is(base::ErrCanceled)) << res.err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A listener whose backlog is full drops further connection attempts, so a
// dial hangs until its time-out.
TEST(Client, ConnectTimeout) {
  fenwox::testing::LoopbackListener listener(0);
  uint16_t port = listener.port();
  std::vector<std::shared_ptr<Conn>> fillers;
  // Connects until an attempt gets no answer within 100 ms, at most four times. The connections
  // are kept in the vector so that their places in the backlog stay taken during the real attempt.
  for (int i = 0; i < 4; ++i) {
    auto c = dialTCP("127.0.0.1", port, 100ms);
    if (!c) break;  // the backlog is full
    fillers.push_back(*c);
  }
  TransportOptions o;
  o.connectTimeout = 200ms;
  Client client(Transport::make(o));
  auto t0 = std::chrono::steady_clock::now();
  auto res = client.get(fmt::format("http://127.0.0.1:{}/", port));
  auto took = std::chrono::steady_clock::now() - t0;
  // Closed only after the measurement, since closing it earlier would turn the hanging dial into a
  // refused one.
  listener.close();
  ASSERT_FALSE(res.hasResponse());
  EXPECT_TRUE(res.err().is(ErrTimeout)) << res.err();
  EXPECT_GE(took, 180ms);
  EXPECT_LT(took, 2s);
}

TEST(Client, DialErrors) {
  // Listens on port 0 to let the system pick a free port, whose number is then reused for the
  // failing dial.
  Server probe([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(probe.listen("127.0.0.1", 0).has_value());
  uint16_t port = probe.port();
  probe.stop();  // the port is free again: nothing listens
  Client client(Transport::make());
  auto res = client.get(fmt::format("http://127.0.0.1:{}/x", port));
  ASSERT_FALSE(res.hasResponse());
  // The whole text is compared, so the order of its layers is fixed: method and URL from the
  // client, then the dialed address, then the system's reason.
  EXPECT_EQ(res.err().message(),
            fmt::format("Get \"http://127.0.0.1:{0}/x\": dial tcp 127.0.0.1:{0}: Connection refused", port));
}

// The client reads the answer while it still sends the body, and the server
// writes the answer while it still reads the body: lock-step echo.
TEST(Client, FullDuplexEcho) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    if (!w.flush()) return;  // the header goes out before any body byte arrives
    // Passes on whatever a read delivers and flushes it at once. Holding data back until the
    // buffer is full would stall the client, which waits for the echo before it sends more.
    char buf[256];
    for (;;) {
      auto n = r.body->read(buf);
      if (!n) break;
      if (!w.write(std::span<const char>(buf, *n)) || !w.flush()) break;
    }
  });
  Client client(Transport::make());
  auto [reader, writer] = base::makePipe();
  // A plain pointer for the sending tasks; the writer stays owned by this test, which joins the
  // sender of each round before it goes on.
  base::PipeWriter* pw = writer.get();
  auto res = client.post(urlOf(*srv, "/echo"), "application/octet-stream", std::shared_ptr<base::PipeReader>(std::move(reader)));
  // The header came back before the body was complete: nothing has been written yet.
  ASSERT_TRUE(res) << res.err();
  base::Task sender;
  for (int i = 0; i < 20; ++i) {
    std::string msg = fmt::format("message {:02};", i);
    // Written by another task because a pipe write may wait for its reader, while this task has to
    // be free to read the echo.
    sender = base::spawn("send", [pw, msg] { ASSERT_TRUE(base::writeString(*pw, msg).has_value()); });
    std::string got(msg.size(), '\0');
    // Reads exactly one message, 11 bytes for "message 00;". The next one is written only after
    // this has come back, so a client or server that kept bytes until the end of the body would
    // hang in the first round.
    ASSERT_TRUE(base::readFull(*res->body, got).has_value());
    EXPECT_EQ(got, msg);
    sender.join();
  }
  // Ends the request body. The handler's read then fails, its loop breaks and the answer ends,
  // which the empty rest below confirms.
  ASSERT_TRUE(writer->close().has_value());
  auto rest = base::readAll(*res->body);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "");
}

// Answers framed by the end of the connection (HTTP/1.0, no length) and
// interim 100 answers, from a server that writes raw bytes.
TEST(Client, AnswersWithoutLengthAndInterimAnswers) {
  struct Case {
    std::string raw;
    int status;
    std::string body;
  };
  // The first answer has no length and ends with the connection. In the second the 100 must be
  // skipped and the 201 reported. In the third, chunks of 2 and 1 bytes join to "abc".
  std::vector<Case> cases = {
      {"HTTP/1.0 200 OK\r\n\r\nbody until close", 200, "body until close"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "ok"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", 200, "abc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The answer is queued before the client even connects, which works because it fits into the
    // socket's buffer. Shutting down the write side puts the end of the stream behind it while the
    // request can still be received.
    ASSERT_EQ(::send(sv[1], tc.raw.data(), tc.raw.size(), 0), static_cast<ssize_t>(tc.raw.size()));
    ::shutdown(sv[1], SHUT_WR);
    TransportOptions o;
    int mine = sv[0];
    // Hands out the prepared socket for any address. It serves one dial only, as a second would
    // wrap the same descriptor again. The Conn takes the descriptor over, so the test closes just
    // the peer's end.
    o.dial = [mine](const std::string&, uint16_t, const base::Context&) -> base::Result<std::shared_ptr<Conn>> {
      return std::make_shared<Conn>(mine);
    };
    Client client(Transport::make(o), 5s);
    auto res = client.get("http://raw.invalid/");
    ASSERT_TRUE(res) << res.err();
    EXPECT_EQ(res->status, tc.status);
    auto body = base::readAll(*res->body);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, tc.body);
    ::close(sv[1]);
  }
  // Cut short: an error, not a short body taken for the whole.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Announces 10 bytes and delivers 3 before the end of the stream.
  std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  ASSERT_EQ(::send(sv[1], raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
  ::shutdown(sv[1], SHUT_WR);
  TransportOptions o;
  int mine = sv[0];
  o.dial = [mine](const std::string&, uint16_t, const base::Context&) -> base::Result<std::shared_ptr<Conn>> {
    return std::make_shared<Conn>(mine);
  };
  Client client(Transport::make(o), 5s);
  auto res = client.get("http://raw.invalid/");
  ASSERT_TRUE(res) << res.err();
  auto body = base::readAll(*res->body);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().is(base::ErrUnexpectedEOF)) << body.error();
  ::close(sv[1]);
}

// A pooled connection that the server drops while a body-less request is on
// its way (the keep-alive race) is retried once on a new connection.
TEST(Client, RequestOnADroppedPooledConnectionIsRetried) {
  std::mutex mutex;
  std::condition_variable dialed;
  // The server ends of the socket pairs in the order they were dialed. The dial adds to it and the
  // peer tasks read it, hence the mutex.
  std::vector<int> peers;
  std::atomic<int> dials{0};
  // Waits until connection i has been dialed and returns its server end, so a peer task can be
  // started before its connection exists.
  auto peerNumber = [&](size_t i) {
    std::unique_lock g(mutex);
    dialed.wait(g, [&] { return peers.size() > i; });
    return peers[i];
  };
  TransportOptions o;
  o.dial = [&](const std::string&, uint16_t, const base::Context&) -> base::Result<std::shared_ptr<Conn>> {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::fail(base::errnoError(errno));
    ++dials;
    std::lock_guard g(mutex);
    peers.push_back(sv[1]);
    dialed.notify_all();
    return std::make_shared<Conn>(sv[0]);
  };
  Client client(Transport::make(o), 5s);
  // Takes one byte at a time and stops right behind the blank line, so nothing of a following
  // request is swallowed. It also returns when the connection ends.
  auto readRequest = [](int fd) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
    return got;
  };
  auto answer = [](int fd, std::string_view body) {
    std::string a = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    return ::send(fd, a.data(), a.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(a.size());
  };
  base::Task peer = base::spawn("peer", [&] {
    int first = peerNumber(0);
    readRequest(first);
    answer(first, "one");
    readRequest(first);  // the second request arrives on the kept connection...
    ::close(first);      // ...and the server drops it without an answer
  });
  auto r1 = client.get("http://raw.invalid/1");
  ASSERT_TRUE(r1) << r1.err();
  // Reading the whole answer pools the connection. Only then does the second request go out on it
  // and meet the drop.
  EXPECT_EQ(*base::readAll(*r1->body), "one");
  // Has to be started before the second request, because that call blocks until this task has
  // answered on the retry's connection.
  base::Task second = base::spawn("second peer", [&] {
    int fd = peerNumber(1);
    readRequest(fd);
    answer(fd, "two");
  });
  auto r2 = client.get("http://raw.invalid/2");
  ASSERT_TRUE(r2) << r2.err();
  EXPECT_EQ(*base::readAll(*r2->body), "two");
  // One dial for the first request and one for the retry: the second request tried the pooled
  // connection first.
  EXPECT_EQ(dials.load(), 2);
  peer.join();
  second.join();
  std::lock_guard g(mutex);
  // Starts at 1 because the peer task has already closed the first descriptor; closing that number
  // again could hit a descriptor opened since.
  for (size_t i = 1; i < peers.size(); ++i) ::close(peers[i]);
}

// Drops an answer of 1 MiB after 10 bytes and checks that the next request does not read the
// leftovers as its own answer.
TEST(Client, UnreadAnswerDoesNotPoisonThePool) {
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    (void)base::writeString(w, std::string(r.path == "/big" ? 1 << 20 : 10, 'b'));
  });
  auto t = countingTransport();
  Client client(t.transport);
  {
    // Declared in an inner scope so that its destruction, which gives up the exchange, happens
    // before the pool is inspected.
    auto res = client.get(urlOf(*srv, "/big"));
    ASSERT_TRUE(res) << res.err();
    char first[10];
    ASSERT_TRUE(base::readFull(*res->body, first).has_value());
  }  // dropped half read: that connection is closed, not pooled
  EXPECT_EQ(t.transport->idleCount(), 0u);
  auto res = client.get(urlOf(*srv, "/small"));
  ASSERT_TRUE(res) << res.err();
  EXPECT_EQ(*base::readAll(*res->body), std::string(10, 'b'));
  // The small request had to dial again, as the first connection was cut.
  EXPECT_EQ(t.opened->load(), 2);
}

// A field name or value over 64 KiB (more than Beast's field container
// holds) in an answer's header or trailer is an error of the call, and the
// connection is given up, even while the request body is still being sent.
TEST(Client, OversizedFieldInAnAnswerIsAnErrorAndReleasesTheConnection) {
  // One byte more than a 16-bit length can express (65535).
  const std::string big(65536, 'a');
  struct Case {
    std::string name;
    std::string raw;
    bool withBody;
    bool inTrailer;
  };
  // The first two answers fail in the call itself. The trailer case has a sound header, so the
  // call succeeds and the error appears only when the body is read.
  std::vector<Case> cases = {
      {"header", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"header while sending the body", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok", true,
       false},
      {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int mine = sv[0], peer = sv[1];
    // Sent by a task in a loop, since more than 64 KiB may not fit into the socket's buffer and
    // send would block. It stops when the client closes its end and send fails.
    base::Task answer = base::spawn("raw answer", [&] {
      std::string_view rest = tc.raw;
      while (!rest.empty()) {
        ssize_t n = ::send(peer, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    });
    TransportOptions o;
    o.dial = [mine](const std::string&, uint16_t, const base::Context&) -> base::Result<std::shared_ptr<Conn>> {
      return std::make_shared<Conn>(mine);
    };
    auto transport = Transport::make(o);
    Client client(transport, 5s);
    auto [bodyReader, bodyWriter] = base::makePipe();
    auto req = makeRequest(tc.withBody ? "POST" : "GET", "http://raw.invalid/",
                           tc.withBody ? RequestBody(std::shared_ptr<base::PipeReader>(std::move(bodyReader)))
                                       : RequestBody());
    ASSERT_TRUE(req.has_value());
    // The result is built inside the no-throw check but used after it, and ClientResult has no
    // public default constructor, so an optional provides the place for it.
    std::optional<ClientResult> done;
    ASSERT_NO_THROW(done.emplace(client.Do(std::move(*req))));
    ClientResult& res = *done;
    if (tc.inTrailer) {
      ASSERT_TRUE(res) << res.err();
      base::Result<std::string> body;
      ASSERT_NO_THROW(body = base::readAll(*res->body));
      ASSERT_FALSE(body.has_value());
      // Finding the text at position 0, with the search limited to that position, is a test for a
      // prefix.
      EXPECT_EQ(body.error().message().rfind("http: invalid response body: ", 0), 0u) << body.error();
    } else {
      ASSERT_FALSE(res);
      EXPECT_FALSE(res.hasResponse());
      EXPECT_NE(res.err().message().find("malformed HTTP response"), std::string::npos) << res.err();
    }
    // Given up: closed on our side (the peer reads the end), not pooled, and
    // a body still being sent is closed.
    EXPECT_EQ(::fcntl(mine, F_GETFD), -1);
    EXPECT_EQ(transport->idleCount(), 0u);
    if (tc.withBody) {
      // The writer learns of the failure through the pipe: with the request body closed, its write
      // must fail.
      EXPECT_FALSE(base::writeString(*bodyWriter, "more").has_value());
    }
    answer.join();
    pollfd p{peer, POLLIN, 0};
    char c;
    // Starts above 0 to enter the loop, which discards what the client sent until recv reports the
    // end with 0. If nothing comes for 5 s the value stays positive and the check fails instead of
    // hanging.
    ssize_t got = 1;
    while (got > 0 && ::poll(&p, 1, 5000) == 1) got = ::recv(peer, &c, 1, 0);
    EXPECT_EQ(got, 0);
    ::close(peer);
  }
}

// A request body whose reader throws ends the exchange with an error at once.
TEST(Client, RequestBodyReaderThatThrowsEndsTheExchange) {
  // A plain Reader, so its body is streamed by a task of the exchange. The exception thus arises
  // away from the caller and has to be carried over as an error.
  struct Throwing : base::Reader {
    base::Result<size_t> read(std::span<char>) override { throw std::runtime_error("disposed reader"); }
  };
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    auto all = base::readAll(*r.body);
    (void)base::writeString(w, all ? "whole body" : "cut");
  });
  // The limit of 10 s is twice the bound checked below, so a result in under 5 s cannot come from
  // this time-out.
  Client client(Transport::make(), 10s);
  auto req = makeRequest("POST", urlOf(*srv, "/"), std::make_shared<Throwing>());
  ASSERT_TRUE(req.has_value());
  auto t0 = std::chrono::steady_clock::now();
  auto res = client.Do(std::move(*req));
  ASSERT_FALSE(res);
  EXPECT_NE(res.err().message().find("http: request body read failed: disposed reader"), std::string::npos) << res.err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}


// A request body that can no longer be sent (the peer went away after its
// answer's header) is closed, so that whoever still writes into it learns
// at once, even while nobody reads the answer.
TEST(Client, BodyThatCannotBeSentIsClosedForItsWriter) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // A complete header without a single chunk: the post can return, while the answer's body stays
  // open and is left unread on purpose.
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(::send(sv[1], head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  TransportOptions o;
  int mine = sv[0];
  o.dial = [mine](const std::string&, uint16_t, const base::Context&) -> base::Result<std::shared_ptr<Conn>> {
    return std::make_shared<Conn>(mine);
  };
  Client client(Transport::make(o), 30s);
  auto [reader, writer] = base::makePipe();
  auto res = client.post("http://raw.invalid/", "application/octet-stream",
                         std::shared_ptr<base::PipeReader>(std::move(reader)));
  ASSERT_TRUE(res) << res.err();
  ::close(sv[1]);  // the peer is gone: the body's next bytes cannot be sent

  std::atomic<bool> failed{false};
  base::Signal ended;
  base::Task producer = base::spawn("producer", [&] {
    const std::string block(64 << 10, 'x');
    // Offers up to 1000 blocks of 64 KiB, 65536000 bytes, so that buffers along the way cannot
    // absorb it all. The first failed write ends the loop.
    for (int i = 0; i < 1000 && !failed; ++i) failed = !base::writeString(*writer, block).has_value();
    ended.fire();
  });
  // Waits with a limit before joining, so a writer that is stuck makes the test fail instead of
  // blocking it for good.
  EXPECT_TRUE(ended.waitFor(5s)) << "the writer still waits on a body nobody sends";
  EXPECT_TRUE(failed.load());
  (void)writer->closeWithError(base::Error::make("test over"));  // frees a writer that still waits
  // The task refers to the writer, the flag and the signal by reference, so it must have ended
  // before they are destroyed.
  producer.join();
}

}  // namespace
}  // namespace fenwox::net
