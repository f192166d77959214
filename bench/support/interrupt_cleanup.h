// InterruptCleanup: what a benchmark that sets up processes and scratch
// folders does when it is interrupted (SIGINT, SIGTERM, SIGHUP): it kills
// its own child processes (by their ids, those whose parent it is) and waits
// for them, removes the scratch folders registered with it (Folder), and
// exits with 128 + the signal's number. Without it, such a signal ends the
// program at once: the children still die with it (testing::spawnChild),
// but the folders stay behind. One object, made by main, watches for the
// signals on a thread of its own until it goes; the signal handler only
// writes the signal's number to a pipe. Folder registrations are
// thread-safe and may exist without a watching object (they then do
// nothing).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fenwox::bench {

class InterruptCleanup {
 public:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

  InterruptCleanup() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the signal watcher");
    writeFd_ = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
      const char n = static_cast<char>(sig);
      (void)!::write(writeFd_, &n, 1);
    };
    ::sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &before_[i]);
    watcher_ = std::thread([this] { watch(); });
  }
  ~InterruptCleanup() {
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &before_[i], nullptr);
    const char stop = 0;
    (void)!::write(pipe_[1], &stop, 1);
    watcher_.join();
    writeFd_ = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

  // A scratch folder removed on an interrupt while the object lives (its
  // owner removes it otherwise).
  class Folder {
   public:
    explicit Folder(std::string path) : path_(std::move(path)) {
      std::lock_guard lock(mutex());
      folders().insert(path_);
    }
    ~Folder() {
      std::lock_guard lock(mutex());
      folders().erase(path_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

   private:
    std::string path_;
  };

 private:
  void watch() {
    char sig = 0;
    while (::read(pipe_[0], &sig, 1) < 0 && errno == EINTR) {
    }
    if (sig == 0) return;  // the object goes
    std::fprintf(stderr, "\ninterrupted (signal %d): stopping the child processes, removing the scratch folders\n", sig);
    killChildren();
    {
      std::lock_guard lock(mutex());
      for (const auto& path : folders()) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    }
    std::_Exit(128 + sig);
  }

  // Kills every process whose parent this program is and reaps it.
  static void killChildren() {
    const pid_t self = ::getpid();
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
      // After the command name in parentheses: the state, then the parent's id.
      char state = 0;
      int parent = 0;
      if (std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d", &state, &parent) == 2 && parent == self) {
        children.push_back(static_cast<pid_t>(std::stoi(name)));
      }
    }
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  }

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& folders() {
    static std::set<std::string> f;  // guarded by mutex()
    return f;
  }

  // The pipe's writing end for the handler, set while an object lives.
  static inline volatile sig_atomic_t writeFd_ = -1;
  int pipe_[2] = {-1, -1};
  struct sigaction before_[std::size(kSignals)] {};
  std::thread watcher_;
};

}  // namespace fenwox::bench
