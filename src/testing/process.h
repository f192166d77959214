// Child processes for the process-level tests: started by spawnChild, so
// that they die with the program that started them however it ends; their
// standard output and error collected by a reader thread so that a test can
// wait for a log line and tell when it arrived; ended by their own pid. Also
// a free port for a child to listen on.
#pragma once

#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/child_spawner.h"

extern char** environ;

namespace fenwox::testing {

class Process {
 public:
  // Starts argv[0] (a path, or a name found in PATH) with `argv`; `env` entries are added to the environment;
  // as another user when `runAs` says so.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          std::optional<RunAs> runAs = std::nullopt) {
    int fds[2];
    // Both ends close on exec: a child started meanwhile by another Process
    // must not hold this pipe open (its reader would never see the end).
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      bool replaced = false;
      for (const auto& extra : env) replaced = replaced || entry.substr(0, entry.find('=')) == extra.substr(0, extra.find('='));
      if (!replaced) envs.push_back(entry);
    }
    for (const auto& extra : env) envs.push_back(extra);
    pid_ = spawnChild(argv, envs, fds[1], runAs);
    ::close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n <= 0) break;
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        out_.append(buf, static_cast<size_t>(n));
        arrivals_.push_back({out_.size(), now});
        cv_.notify_all();
      }
      std::lock_guard lock(mutex_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  ~Process() {
    kill();
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) ::close(readFd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  // The running process's id (-1 before a successful start and once waited for).
  pid_t pid() const { return pid_; }

  // Waits until the output holds `needle`; false at the limit or when the process's output ended without it.
  bool waitFor(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(needle) != std::string::npos || closed_; }) &&
           out_.find(needle) != std::string::npos;
  }
  // Waits until the output holds `needle` at least `count` times; false as waitFor.
  bool waitForCount(const std::string& needle, size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    auto enough = [&] {
      size_t n = 0;
      for (size_t at = out_.find(needle); at != std::string::npos && n < count; at = out_.find(needle, at + 1)) ++n;
      return n >= count;
    };
    return cv_.wait_for(lock, limit, [&] { return enough() || closed_; }) && enough();
  }
  // When the `count`-th occurrence (from 1) of `needle` arrived: the instant
  // the reader took its last byte from the pipe, which is no earlier than
  // the child wrote it (a log line is one write). nullopt where waitForCount
  // would give false.
  std::optional<std::chrono::steady_clock::time_point> arrivalOf(const std::string& needle, size_t count,
                                                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (count == 0 || !waitForCount(needle, count, limit)) return std::nullopt;
    std::lock_guard lock(mutex_);
    size_t at = out_.find(needle);
    for (size_t n = 1; n < count; ++n) at = out_.find(needle, at + 1);
    const size_t end = at + needle.size();
    for (const auto& [upTo, when] : arrivals_) {
      if (upTo >= end) return when;
    }
    return std::nullopt;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  // Waits for the process to end; its exit status, or nullopt at the limit.
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [&] { return closed_; })) return std::nullopt;
    }
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Sends `sig` to the running process (nothing once it was waited for).
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_;
  // (size of out_ after a read, when that read returned), in order.
  std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> arrivals_;
  bool closed_ = false;
};

// A free TCP port on 127.0.0.1 (bound once and released).
inline uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts connections on 127.0.0.1:`port`.
inline bool acceptsConnections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Runs a command to its end and returns its exit status and output.
// A command still running after `limit` is killed (status -1).
inline std::pair<int, std::string> run(const std::vector<std::string>& argv,
                                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  Process p(argv);
  auto status = p.wait(limit);
  return {status.value_or(-1), p.output()};
}

}  // namespace fenwox::testing
