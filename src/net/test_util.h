// Helpers for the HTTP tests: a raw TCP client that speaks bytes, a server
// fixture on 127.0.0.1:0, a body read to its failing end, resident-memory and
// open-descriptor readings.
// Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault.h"
#include "net/event_server.h"
#include "net/server.h"

namespace fenwox::base {
// Lets test assertions print errors.
inline std::ostream& operator<<(std::ostream& o, const Error& e) { return o << (e ? e.message() : "<nil>"); }
}  // namespace fenwox::base

namespace fenwox::net::testing {

// The standard output of a shell command (curl, python3) run to completion.
inline std::string commandOutput(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// A blocking TCP connection to 127.0.0.1:port for writing requests by hand.
class RawClient {
 public:
  // `receiveBuffer`: a socket receive buffer of about that size (0: the
  // system's); `from`: the client's own address, another host of 127.0.0.0/8
  // (null: the system's choice, 127.0.0.1).
  explicit RawClient(uint16_t port, int receiveBuffer = 0, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != nullptr) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &own.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) ADD_FAILURE() << "cannot bind " << from;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `needle` has been seen (returns everything read so far), EOF, or the time limit.
  std::string readUntil(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find(needle) == std::string::npos) {
      if (!readMore(end)) break;
    }
    auto pos = buf_.find(needle);
    std::string out;
    if (pos == std::string::npos) {
      out.swap(buf_);
    } else {
      out = buf_.substr(0, pos + needle.size());
      buf_.erase(0, pos + needle.size());
    }
    return out;
  }
  // Reads `n` more bytes (fewer at EOF or time limit).
  std::string readN(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.size() < n && readMore(end)) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // Reads one whole answer framed by Content-Length or chunked encoding.
  // Returns head and decoded body.
  std::pair<std::string, std::string> readAnswer() {
    std::string head = readUntil("\r\n\r\n");
    std::string body;
    auto lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = lower.find("content-length: "); p != std::string::npos) {
      size_t n = std::stoul(head.substr(p + 16));
      body = readN(n);
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::string line = readUntil("\r\n");
        if (line.empty()) break;
        size_t n = std::stoul(line, nullptr, 16);
        body += readN(n);
        readUntil("\r\n");
        if (n == 0) break;
      }
    }
    return {head, body};
  }
  // True if the server closed the connection within the limit.
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (readMore(end)) {
    }
    return eof_;
  }
  const std::string& pending() const { return buf_; }
  int fd() const { return fd_; }

 private:
  bool readMore(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// A started server on 127.0.0.1 with a free port.
inline std::unique_ptr<Server> startServer(Handler h, ServerOptions o = {}) {
  auto s = std::make_unique<Server>(std::move(h), std::move(o));
  auto r = s->listen("127.0.0.1", 0);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  s->start();
  return s;
}

inline std::string urlOf(const Server& s, std::string_view path) { return "http://" + s.address() + std::string(path); }

// A started event server on 127.0.0.1 with a free port.
inline std::unique_ptr<EventServer> startEventServer(Handler h, EventServerOptions o = {}) {
  auto s = std::make_unique<EventServer>(std::move(h), std::move(o));
  auto r = s->listen("127.0.0.1", 0);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  s->start();
  return s;
}

// The two servers, for the tests of what both do alike.
enum class ServerKind { Threaded, Event };

// A started server of either kind.
class AnyServer {
 public:
  explicit AnyServer(std::unique_ptr<Server> s) : threaded_(std::move(s)) {}
  explicit AnyServer(std::unique_ptr<EventServer> s) : event_(std::move(s)) {}
  uint16_t port() const { return threaded_ ? threaded_->port() : event_->port(); }
  std::string address() const { return threaded_ ? threaded_->address() : event_->address(); }
  size_t openConnections() const { return threaded_ ? threaded_->openConnections() : event_->openConnections(); }
  void stop() { threaded_ ? threaded_->stop() : event_->stop(); }

 private:
  std::unique_ptr<Server> threaded_;
  std::unique_ptr<EventServer> event_;
};

inline std::string urlOf(const AnyServer& s, std::string_view path) {
  return "http://" + s.address() + std::string(path);
}

// A fixture run once with each kind of server: its `startServer` starts
// one of the test's kind (the options an event server shares with the
// threaded one are taken over).
class BothServers : public ::testing::TestWithParam<ServerKind> {
 public:
  static std::string kindName(const ::testing::TestParamInfo<ServerKind>& info) {
    return info.param == ServerKind::Threaded ? "Threaded" : "Event";
  }

 protected:
  bool eventServer() const { return GetParam() == ServerKind::Event; }
  std::unique_ptr<AnyServer> startServer(Handler h, ServerOptions o = {}) {
    if (eventServer()) {
      EventServerOptions e(o);
      return std::make_unique<AnyServer>(startEventServer(std::move(h), std::move(e)));
    }
    return std::make_unique<AnyServer>(testing::startServer(std::move(h), std::move(o)));
  }
};

// Reads `r` until it fails: what came before, and the error it ended with
// (base::ErrEOF at a proper end).
inline std::pair<std::string, base::Error> readUntilError(base::Reader& r) {
  std::string got;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = r.read(buf);
    if (!n) return {got, n.error()};
    got.append(buf.data(), *n);
  }
}

// Resident set size of this process in bytes.
inline size_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The number of descriptors this process has open.
inline size_t openDescriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits up to `limit` until at most `n` descriptors are open (a server task
// closes its socket a moment after the client saw the close); true if so.
// Nothing signals a close to another task, so this looks every few
// milliseconds, for a bounded time.
inline bool descriptorsDropTo(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (openDescriptorCount() <= n) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace fenwox::net::testing
