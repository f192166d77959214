// PollClient: many polls of market records at once from one process, each
// on a connection of its own, all served by one epoll loop in a task of the
// client's. A poll is "GET <path> HTTP/1.1" with "Accept: application/json",
// "If-None-Match: <tag>" and "Prefer: wait=<seconds>", sent from one of
// several loopback source addresses (127.0.0.2, 127.0.0.3, ...: one address
// has only the ephemeral ports, 28,000 here, towards one port).
//
// The loop records for each poll when it was sent and when its first
// answer arrived, the answer's status and whether it carried
// "Preference-Applied"; a held 304 (one with "Preference-Applied") is the
// wait running out, and the poll is sent again on the same connection, as a
// node would; any other answer ends the poll, and the connection stays open
// until the server closes it (recorded too). Each connection costs one
// descriptor: this process's limit bounds the polls.
//
// Thread-safety: `open` and the readers may be called from any thread; the
// loop's changes and the readers are serialised by one lock, and readers
// may wait on a condition the loop's changes make true (`waitUntil`).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace fenwox::bench::held_polls {

using Clock = std::chrono::steady_clock;

struct Poll {
  enum class State { Connecting, Sending, Waiting, Answered, Closed, Failed };
  int group = 0;  // the caller's: which entity the poll waits on
  State state = State::Connecting;
  Clock::time_point sentAt{}, answeredAt{}, closedAt{};
  int status = 0;         // of the first answer that ended the poll, or of the last held 304
  bool applied = false;   // the answer carried "Preference-Applied"
  int heldAnswers = 0;    // held 304s before the answer that ended the poll
  std::string error;      // why it failed
  // Internal to the loop.
  int fd = -1;
  std::string request, in;
  size_t written = 0;
};

class PollClient {
 public:
  PollClient() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot create the poll loop");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    loop_ = std::thread([this] { run(); });
  }
  ~PollClient() {
    uint64_t one = 1;
    stopping_ = true;
    (void)!::write(wake_, &one, sizeof one);
    loop_.join();
    for (auto& p : polls_) {
      if (p.fd >= 0) ::close(p.fd);
    }
    ::close(wake_);
    ::close(epoll_);
  }
  PollClient(const PollClient&) = delete;
  PollClient& operator=(const PollClient&) = delete;

  // Opens a poll of `path` ("/bid/7") on 127.0.0.1:`port` with entity tag
  // `etag`, from source address 127.0.0.`source` (2 and up). False, with the
  // poll recorded as failed, when no socket can be had (descriptors).
  bool open(uint16_t port, int source, int group, const std::string& path, const std::string& etag, int waitSeconds) {
    std::lock_guard lock(mutex_);
    Poll& p = polls_.emplace_back();
    p.group = group;
    p.request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nAccept: application/json\r\nIf-None-Match: " + etag + "\r\nPrefer: wait=" +
                std::to_string(waitSeconds) + "\r\n\r\n";
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return fail(p, std::string("socket: ") + std::strerror(errno)), false;
    int one = 1;
    // The source port is chosen at connect, per destination: more than one
    // source address's worth of connections to one port would not fit otherwise.
    ::setsockopt(p.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(source));
    if (::bind(p.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      return fail(p, std::string("bind: ") + std::strerror(errno)), false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      return fail(p, std::string("connect: ") + std::strerror(errno)), false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &p;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, p.fd, &ev);
    return true;
  }

  // Waits until `done(polls)` holds (checked after every change) or
  // `limit` passed; whether it held.
  bool waitUntil(const std::function<bool(const std::deque<Poll>&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(polls_); });
  }

  // Calls `read` with the polls under the lock.
  void inspect(const std::function<void(const std::deque<Poll>&)>& read) {
    std::lock_guard lock(mutex_);
    read(polls_);
  }

 private:
  static void fail(Poll& p, std::string why) {
    p.state = Poll::State::Failed;
    p.error = std::move(why);
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }

  // Closes the poll's connection: an answered poll is then Closed, any
  // other Failed.
  void close(Poll& p) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, p.fd, nullptr);
    ::close(p.fd);
    p.fd = -1;
    p.closedAt = Clock::now();
    if (p.state == Poll::State::Answered) {
      p.state = Poll::State::Closed;
    } else {
      if (p.error.empty()) p.error = "closed by the server before an answer";
      p.state = Poll::State::Failed;
    }
  }

  void writeMore(Poll& p) {
    while (p.written < p.request.size()) {
      ssize_t n = ::send(p.fd, p.request.data() + p.written, p.request.size() - p.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) return;
        p.error = std::string("send: ") + std::strerror(errno);
        return close(p);
      }
      p.written += static_cast<size_t>(n);
    }
    if (p.state != Poll::State::Waiting) {
      p.state = Poll::State::Waiting;
      if (p.sentAt == Clock::time_point{}) p.sentAt = Clock::now();
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &p;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, p.fd, &ev);
  }

  static bool hasField(const std::string& head, const char* lowerName, std::string* value = nullptr) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find(std::string("\r\n") + lowerName + ":");
    if (at == std::string::npos) return false;
    if (value) {
      size_t from = at + 3 + std::strlen(lowerName), end = head.find("\r\n", from);
      *value = head.substr(from, end - from);
      value->erase(0, value->find_first_not_of(' '));
    }
    return true;
  }

  // Takes the complete answers out of the poll's input.
  void answers(Poll& p) {
    for (;;) {
      size_t end = p.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string head = p.in.substr(0, end + 2), length;
      size_t body = hasField(head, "content-length", &length) ? std::stoul(length) : 0;
      if (p.in.size() < end + 4 + body) return;
      p.in.erase(0, end + 4 + body);
      int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
      bool applied = hasField(head, "preference-applied");
      if (p.state != Poll::State::Waiting) continue;  // nothing more was asked
      p.status = status;
      p.applied = applied;
      if (status == 304 && applied) {  // the wait ran out: ask again
        ++p.heldAnswers;
        p.written = 0;
        p.state = Poll::State::Sending;
        writeMore(p);
        continue;
      }
      p.state = Poll::State::Answered;
      p.answeredAt = Clock::now();
    }
  }

  void handle(Poll& p, uint32_t events) {
    if (p.fd < 0) return;
    if (p.state == Poll::State::Connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        p.error = std::string("connect: ") + std::strerror(err);
        return close(p);
      }
      p.state = Poll::State::Sending;
    }
    if (p.state == Poll::State::Sending && (events & EPOLLOUT)) writeMore(p);
    if (p.fd >= 0 && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n > 0) {
          p.in.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EAGAIN) break;
        answers(p);
        return close(p);
      }
      answers(p);
    }
  }

  void run() {
    epoll_event events[256];
    while (!stopping_) {
      int n = ::epoll_wait(epoll_, events, 256, -1);
      if (n < 0 && errno != EINTR) return;
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr) handle(*static_cast<Poll*>(events[i].data.ptr), events[i].events);
      }
      changed_.notify_all();
    }
  }

  int epoll_ = -1, wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Poll> polls_;  // guarded by mutex_; elements never move (the loop holds their addresses)
  std::thread loop_;
};

}  // namespace fenwox::bench::held_polls
