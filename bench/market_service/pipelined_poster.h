// PipelinedPoster: form posts over one keep-alive connection that keep a
// given number of requests on the way before reading the oldest answer
// (HTTP/1.1 pipelining), so that the service's thread finds the next request
// waiting when it has answered one instead of idling through the client's
// round trip. With depth 1 it is a plain sequential client. One thread at a
// time; blocking sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fenwox::bench {

class PipelinedPoster {
 public:
  // `host` is an IPv4 address; `path` the request target ("/bid").
  PipelinedPoster(const std::string& host, int port, std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot connect to " + host);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    host_ = host + ":" + std::to_string(port);
  }
  ~PipelinedPoster() {
    if (fd_ >= 0) ::close(fd_);
  }
  PipelinedPoster(const PipelinedPoster&) = delete;
  PipelinedPoster& operator=(const PipelinedPoster&) = delete;

  // Posts every form in order with at most `depth` unanswered; the status of
  // each answer, in order (0 for an answer that never came).
  std::vector<int> postAll(const std::vector<std::string>& forms, size_t depth) {
    std::vector<int> statuses;
    statuses.reserve(forms.size());
    size_t sent = 0;
    while (statuses.size() < forms.size()) {
      while (sent < forms.size() && sent - statuses.size() < depth) {
        if (!sendAll(request(forms[sent]))) return pad(statuses, forms.size());
        ++sent;
      }
      int status = readAnswer();
      if (status == 0) return pad(statuses, forms.size());
      statuses.push_back(status);
    }
    return statuses;
  }

 private:
  std::string request(const std::string& form) const {
    std::string r = "POST " + path_ + " HTTP/1.1\r\nHost: " + host_ +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(form.size()) + "\r\n\r\n";
    r += form;
    return r;
  }

  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool fill() {
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    in_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Reads one answer (header and a Content-Length body) off the buffer; its
  // status, or 0 when the connection ended first.
  int readAnswer() {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string_view head(in_.data(), end);
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return 0;
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    size_t length = 0;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      constexpr std::string_view kName = "content-length:";
      if (line.size() > kName.size() && equalsIgnoringCase(line.substr(0, kName.size()), kName)) {
        length = std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
      }
    }
    while (in_.size() < end + 4 + length) {
      if (!fill()) return 0;
    }
    in_.erase(0, end + 4 + length);
    return status;
  }

  static bool equalsIgnoringCase(std::string_view a, std::string_view lower) {
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  }

  static std::vector<int> pad(std::vector<int> statuses, size_t n) {
    statuses.resize(n, 0);
    return statuses;
  }

  int fd_ = -1;
  std::string host_;
  std::string path_;
  std::string in_;
};

}  // namespace fenwox::bench
