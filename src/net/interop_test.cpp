// Interoperation with real HTTP implementations: curl and Python's
// http.client against our server, our client against Python's http.server.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "net/client.h"
#include "net/test_util.h"
#include "testing/file.h"
#include "testing/temp_dir.h"

namespace fenwox::net {
namespace {

using namespace std::chrono_literals;
using fenwox::testing::TempDir;
using fenwox::testing::writeFile;
using testing::startServer;
using testing::urlOf;

// The shell's `command -v` exits with 0 only if it finds the tool, so a machine without it skips
// the test instead of failing.
bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

// FNV-1a over a byte stream.
struct Fnv {
  // The state carries over between calls, so the result depends on the bytes and not on how a
  // stream was cut into pieces.
  uint64_t h = 1469598103934665603ull;
  void take(std::string_view d) {
    // Unsigned, because a negative char would be sign-extended and change all the upper bits of h
    // instead of the low eight.
    for (unsigned char c : d) h = (h ^ c) * 1099511628211ull;
  }
};

// Runs a shell command and returns its standard output.
std::string run(const std::string& cmd) { return testing::commandOutput(cmd); }

TEST(Interop, CurlLargeUploadWithExpectContinue) {
  if (!have("curl")) GTEST_SKIP() << "curl not installed";
  TempDir dir;
  std::string data(8 << 20, '\0');
  // A varied pattern, so that lost, repeated or swapped blocks change the hash even where the byte
  // count still fits.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  writeFile(dir / "up.bin", data);
  Fnv want;
  want.take(data);

  // The handler runs on the server's side and the check on the test's, so both take this lock to
  // reach `expect`.
  std::mutex mutex;
  std::string expect;
  auto srv = startServer([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard g(mutex);
      expect = r.header.get("Expect");
    }
    Fnv got;
    uint64_t n = 0;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto k = r.body->read(buf);
      // The end of the body and a read error both stop the loop; an upload that was cut short then
      // shows as a smaller count in the answer.
      if (!k) break;
      got.take(std::string_view(buf.data(), *k));
      n += *k;
    }
    (void)base::writeString(w, fmt::format("{} {:x}", n, got.h));
  });
  // --data-binary sends the file byte for byte, where plain -d would strip line breaks.
  std::string out = run(fmt::format("curl -sS --data-binary @{} {}", dir / "up.bin", urlOf(*srv, "/up")));
  EXPECT_EQ(out, fmt::format("{} {:x}", data.size(), want.h));
  std::lock_guard g(mutex);
  EXPECT_EQ(expect, "100-continue");  // curl asked first, and went on after our 100
}

TEST(Interop, CurlNoBufferReadsAStreamedAnswer) {
  if (!have("curl")) GTEST_SKIP() << "curl not installed";
  // Declared before the server and so destroyed after it, as the handler waits on it.
  base::Signal firstSeen;
  auto srv = startServer([&](ResponseWriter& w, Request&) {
    (void)base::writeString(w, "first\n");
    (void)w.flush();
    firstSeen.waitFor(10s);  // the rest only after curl has shown the first line
    (void)base::writeString(w, "second\n");
  });
  // --no-buffer matters because curl would otherwise hold back output that goes to a pipe.
  FILE* f = ::popen(fmt::format("curl -sS --no-buffer {}", urlOf(*srv, "/stream")).c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[64] = {};
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  // If the flush did not reach curl, the first line would come only after the handler's 10 second
  // wait ran out, so the 5 second limit turns that into a failure and not a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_STREQ(line, "first\n");
  firstSeen.fire();
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "second\n");
  EXPECT_EQ(::pclose(f), 0);
}

// Sends three requests through one HTTPConnection, reading each answer to its end before the next
// request, as http.client requires.
TEST(Interop, PythonHttpClientAgainstOurServer) {
  if (!have("python3")) GTEST_SKIP() << "python3 not installed";
  auto srv = startServer([](ResponseWriter& w, Request& r) {
    auto all = base::readAll(*r.body);
    w.header().set("X-Method", r.method);
    (void)base::writeString(w, fmt::format("{} {} {}", r.path, r.contentLength, all ? all->size() : 0));
  });
  TempDir dir;
  std::ofstream(dir / "client.py") << R"(import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
def gen():
    for i in range(100):
        yield b"x" * 1000
c.request("POST", "/chunked", body=gen(), encode_chunked=True)
r = c.getresponse(); print(r.status, r.getheader("X-Method"), r.read().decode())
c.request("PUT", "/sized", body=b"y" * 12345)
r = c.getresponse(); print(r.status, r.getheader("X-Method"), r.read().decode())
c.request("GET", "/get")
r = c.getresponse(); print(r.status, r.getheader("Content-Type"), r.read().decode())
)";
  std::string out = run(fmt::format("python3 {} {}", dir / "client.py", srv->port()));
  // The chunked upload is 100 pieces of 1000 bytes with no declared length, hence -1 and 100000.
  // The GET has no body and reports 0, not -1. Its content type is one the handler never set.
  EXPECT_EQ(out,
            "200 POST /chunked -1 100000\n"
            "200 PUT /sized 12345 12345\n"
            "200 text/plain; charset=utf-8 /get 0 0\n");
}

TEST(Interop, OurClientAgainstPythonHttpServer) {
  if (!have("python3")) GTEST_SKIP() << "python3 not installed";
  TempDir dir;
  std::ofstream(dir / "server.py") << R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        body = (self.path + " " + self.headers.get("User-Agent", "-")).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        n = int(self.headers["Content-Length"]); data = self.rfile.read(n)
        body = ("%d %d" % (n, sum(data) % 251)).encode()
        self.send_response(201); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";
  // Started directly, so it can be ended by its process id.
  int out[2];
  // Carries the child's standard output, on which the Python server prints the port it was given.
  ASSERT_EQ(::pipe(out), 0);
  std::string script = dir / "server.py";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child only rearranges descriptors and starts python3, with the script's path built before
  // the fork. If that fails it leaves through _exit, so the test's own buffers and exit handlers
  // do not run a second time.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // A destructor does this because a failed ASSERT returns from the test early. The wait after the
  // signal collects the child, so no zombie stays behind.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  FILE* f = ::fdopen(out[0], "r");
  ASSERT_NE(f, nullptr);
  struct CloseFile {
    FILE* f;
    ~CloseFile() { std::fclose(f); }
  } closeFile{f};
  char line[32] = {};
  // Also serves as the start signal: the line arrives once the server is bound. If Python fails to
  // start, the pipe closes and this reads null, since the parent gave up its own write end.
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  int port = std::atoi(line);
  // atoi gives 0 for text that is not a number.
  ASSERT_GT(port, 0);
  std::string base = fmt::format("http://127.0.0.1:{}", port);

  Client client(Transport::make());
  // Reading each answer to its end leaves the connection fit for reuse, so the second round can
  // travel on the one the first used.
  for (int i = 0; i < 2; ++i) {
    auto req = makeRequest("GET", base + "/hello?x=1");
    ASSERT_TRUE(req.has_value());
    req->header.set("User-Agent", "FenwoxClient/0.0.1");
    auto res = client.Do(std::move(*req));
    ASSERT_TRUE(res) << res.err();
    EXPECT_EQ(*base::readAll(*res->body), "/hello?x=1 FenwoxClient/0.0.1");
  }
  // Bytes run from 0 to 96 over and over. The 3092 full rounds add 4656 each and the last 76 bytes
  // add 2850, so the sum is 14399202 and the expected answer "300000 85".
  std::string payload(300000, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(i % 97);
    sum += static_cast<unsigned char>(payload[i]);
  }
  // The Python side reads Content-Length to know how much to take, so the client must declare the
  // StringReader's size; a chunked upload would fail there.
  auto res = client.post(base + "/up", "application/octet-stream", std::make_shared<base::StringReader>(payload));
  ASSERT_TRUE(res) << res.err();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(*base::readAll(*res->body), fmt::format("{} {}", payload.size(), sum % 251));
}

}  // namespace
}  // namespace fenwox::net
