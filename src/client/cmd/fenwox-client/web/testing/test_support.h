// Test support for the internal service's tests: a raw HTTP/1.1 client over
// a TCP socket (so that a test controls the source address, can send
// malformed or oversized requests and can hang up mid-request), and a log
// sink that a test can wait on. Used from tests only.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/line_logger.h"
#include "base/logger.h"

namespace fenwox::client::cmd::fenwox_client::web::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> header;  // lower-case names
  std::string body;
};

// A connected socket; closes on destruction.
class Socket {
 public:
  // Connects to ip:port, from `source` if given.
  Socket(const std::string& ip, uint16_t port, const std::string& source = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!source.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, source.c_str(), &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &dst.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return ok_; }
  // Reads that wait longer than `limit` end as if the peer had closed, so
  // that a test of an answer that never comes fails instead of hanging.
  void setReceiveTimeout(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes.
  std::string readAll() {
    std::string out;
    char buf[16384];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Parses a whole answer (Content-Length, chunked, or until close).
inline std::optional<RawResponse> parseResponse(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return std::nullopt;
  RawResponse r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    r.header[name] = line.substr(v);
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (r.header["transfer-encoding"] == "chunked") {
    size_t p = 0;
    while (p < rest.size()) {
      size_t eol = rest.find("\r\n", p);
      if (eol == std::string::npos) return std::nullopt;
      size_t len = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (len == 0) break;
      r.body.append(rest, eol + 2, len);
      p = eol + 2 + len + 2;
    }
  } else if (r.header.contains("content-length")) {
    r.body = rest.substr(0, std::stoul(r.header["content-length"]));
  } else {
    r.body = rest;
  }
  return r;
}

// One request on a fresh connection ("Connection: close"); Host is ip:port
// unless `host` is given.
inline RawResponse request(const std::string& ip, uint16_t port, const std::string& method, const std::string& target,
                           const std::string& body = "", const std::string& contentType = "",
                           const std::string& source = "", const std::string& extraHeaders = "",
                           const std::string& host = "") {
  Socket s(ip, port, source);
  if (!s.ok()) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " +
                    (host.empty() ? ip + ":" + std::to_string(port) : host) + "\r\nConnection: close\r\n" +
                    extraHeaders;
  if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
  if (method == "POST" || !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  s.send(req);
  auto r = parseResponse(s.readAll());
  return r ? *r : RawResponse{};
}

// The first IPv4 address of this machine that is not a loopback address, or "".
inline std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// A Logger whose lines a test can wait for.
class LogSink {
 public:
  LogSink() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    readFd_ = fds[0];
    writeFd_ = fds[1];
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~LogSink() {
    ::close(writeFd_);
    reader_.join();
    ::close(readFd_);
  }
  base::Logger logger() const { return base::Logger(lines()); }
  std::shared_ptr<const base::LineLogger> lines() const { return std::make_shared<base::LineLogger>(writeFd_); }
  // Waits until the log holds `needle` (at most `limit`).
  bool waitFor(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int readFd_ = -1, writeFd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace fenwox::client::cmd::fenwox_client::web::testing
