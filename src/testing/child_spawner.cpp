#include "testing/child_spawner.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace fenwox::testing {

namespace {

// The program's path: as given when it names a folder, else found in PATH.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

// Forks on its own thread, which is never ended before the program ends
// (it is left running at exit), so that a child's parent-death signal fires
// only when the whole program goes. A process forked from the program has
// no spawner thread: it makes one of its own when it first needs it.
class Spawner {
 public:
  static Spawner& instance() {
    static std::once_flag atFork;
    std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, [] { current.store(nullptr); }); });
    Spawner* s = current.load();
    if (s == nullptr) {
      // Never destroyed: children must not die at static destruction. A
      // spawner left behind by a fork is dropped with its (absent) thread.
      auto* fresh = new Spawner;
      if (current.compare_exchange_strong(s, fresh)) {
        fresh->start();
        return *fresh;
      }
      delete fresh;  // another task's spawner won; this one has no thread yet
    }
    return *s;
  }

  pid_t run(std::function<pid_t()> job) {
    std::unique_lock lock(mutex_);
    pid_t pid = -1;
    bool done = false;
    jobs_.push_back([&] {
      pid = job();
      done = true;
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
    return pid;
  }

 private:
  void start() {
    std::thread([this] {
      std::unique_lock lock(mutex_);
      while (true) {
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        job();
        cv_.notify_all();
      }
    }).detach();
  }

  static inline std::atomic<Spawner*> current{nullptr};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
                 std::optional<RunAs> runAs) {
  if (argv.empty()) return -1;
  // Everything the child needs is prepared before the fork: after it, in a
  // program with other threads, the child may only make plain system calls.
  std::string program = resolve(argv[0]);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const pid_t parent = ::getpid();
  // The caller's network namespace: a thread may have entered another one
  // (a benchmark's node in a namespace of its own), and the child belongs
  // where its caller is, not where the spawner thread is.
  int netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  pid_t started = Spawner::instance().run([&]() -> pid_t {
    struct stat caller {}, spawner {};
    if (netns >= 0 && (::fstat(netns, &caller) != 0 || ::stat("/proc/thread-self/ns/net", &spawner) != 0 ||
                       (caller.st_dev == spawner.st_dev && caller.st_ino == spawner.st_ino))) {
      ::close(netns);  // the same namespace (or unknown): nothing to enter
      netns = -1;
    }
    pid_t pid = ::fork();
    if (pid != 0) return pid;  // the parent (or -1)
    // Entered while the child still has the rights to (before it takes another user's ids).
    if (netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) ::_exit(127);
    if (runAs && (::setgroups(0, nullptr) != 0 || ::setgid(runAs->gid) != 0 || ::setuid(runAs->uid) != 0)) ::_exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the request took hold
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    ::execve(program.c_str(), av.data(), ev.data());
    ::_exit(127);
  });
  if (netns >= 0) ::close(netns);
  return started;
}

}  // namespace fenwox::testing
