#include "testing/nginx_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_listener.h"

namespace fenwox::testing {
namespace {

// A hand-written upstream on a LoopbackListener: it reads each request
// (header and Content-Length body) and keeps it; `answers` says whether it
// answers "ok" (keeping the connection) or closes the connection without a
// word, as a process killed after reading would. Serves one connection at
// a time until destroyed.
class Upstream {
 public:
  explicit Upstream(bool answers) : answers_(answers) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        {
          std::lock_guard lock(mutex_);
          ++connections_;
        }
        serve(c);
        ::close(c);
      }
    });
  }
  ~Upstream() {
    listener_.shutdown();
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void serve(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        if (auto at = buf.find("Content-Length: "); at != std::string::npos && at < end) {
          length = std::stoul(buf.substr(at + 16));
        }
        if (buf.size() >= end + 4 + length) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(buf.substr(0, end + 4 + length));
          }
          buf.erase(0, end + 4 + length);
          if (!answers_) return;
          const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (::send(c, ok.data(), ok.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ok.size())) return;
          continue;
        }
      }
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  const bool answers_;
  LoopbackListener listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // GUARDED_BY(mutex_)
  int connections_ = 0;                // GUARDED_BY(mutex_)
};

// curl through the proxy: the status and the body, "status body".
std::string request(const NginxProxy& proxy, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-w", " %{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(proxy.baseURL() + "bid");
  return run(argv).second;
}

class NginxProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NginxProxy::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

// The first upstream reads each request and dies without answering; the
// second answers. A GET is passed on to the second; a POST that reached the
// first is never sent again and the client gets 502. Upstreams see HTTP/1.1
// with the client's address and its Host, without the client's Connection.
TEST_F(NginxProxyTest, OnlyIdempotentRequestsArePassedToTheNextUpstream) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    size_t atSecond;
  } cases[] = {
      {{"-H", "Connection: close"}, "ok 200", 1},
      {{"--data", "id=post-1"}, " 502", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Upstream dying(false), answering(true);
    NginxProxy proxy({.upstreams = {dying.port(), answering.port()}});
    std::string got = request(proxy, c.args);
    EXPECT_TRUE(got.ends_with(c.answer)) << got << "\n" << proxy.process().output();
    if (c.answer == " 502") {
      EXPECT_NE(got.find("502 Bad Gateway"), std::string::npos) << got;
    }
    auto first = dying.requests(), second = answering.requests();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), c.atSecond);
    for (const auto& r : {first, second}) {
      for (const auto& text : r) {
        EXPECT_NE(text.find(" /bid HTTP/1.1\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("X-Real-IP: 127.0.0.1\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Host: 127.0.0.1:" + std::to_string(proxy.port()) + "\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Connection:"), std::string::npos) << text;
      }
    }
  }
}

// Requests in turn go to the upstreams in turn, over kept-alive
// connections: four requests reach two upstreams on one connection each.
TEST_F(NginxProxyTest, SpreadsRequestsOverKeptAliveConnections) {
  Upstream a(true), b(true);
  NginxProxy proxy({.upstreams = {a.port(), b.port()}});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(request(proxy, {}), "ok 200");
  EXPECT_EQ(a.requests().size(), 2u);
  EXPECT_EQ(b.requests().size(), 2u);
  EXPECT_EQ(a.connections(), 1);
  EXPECT_EQ(b.connections(), 1);
}

}  // namespace
}  // namespace fenwox::testing
