// RsyncDaemon: an rsync daemon on a free port of 127.0.0.1 with one writable
// scratch module, started and stopped (killed by its own pid) by a
// benchmark, as the baseline of a user moving the same bytes with rsync.
// `send` runs the rsync client to the module and reads the bytes it sent
// from its statistics. Needs Debian's rsync (scripts/install-deps); throws
// std::runtime_error when the daemon does not start. Not thread-safe.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_commands.h"
#include "testing/process.h"

extern char** environ;

namespace fenwox::bench {

class RsyncDaemon {
 public:
  // The module's files, the configuration and the daemon's log live under `dir`.
  explicit RsyncDaemon(const std::string& dir) : dir_(dir), module_(dir + "/rsync-module") {
    std::filesystem::create_directories(module_);
    // Run as ourselves, whoever that is (as root the daemon would be nobody).
    std::ofstream(dir_ + "/rsyncd.conf") << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid()
                                         << "\n[scratch]\npath = " << module_ << "\nread only = no\n";
    // A port found free may be taken before the daemon binds it: try again.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
    if (pid_ <= 0) throw std::runtime_error("rsync daemon did not start (log in " + dir_ + "/rsyncd.log)");
  }
  ~RsyncDaemon() { stop(); }
  RsyncDaemon(const RsyncDaemon&) = delete;
  RsyncDaemon& operator=(const RsyncDaemon&) = delete;

  struct Transfer {
    double seconds = -1;     // negative when rsync failed
    int64_t bytesSent = -1;  // "Total bytes sent" of its statistics
  };

  // Sends `file` to the module as `name`; an existing `name` is the basis of
  // rsync's delta transfer, a new one gets the whole file.
  Transfer send(const std::string& file, const std::string& name) {
    const auto t0 = std::chrono::steady_clock::now();
    // -I: compare contents even where size and time agree.
    std::string out = run(fmt::format("rsync --stats -I '{}' rsync://127.0.0.1:{}/scratch/{} 2>&1", file, port_, name));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Total bytes sent: ([0-9,]+)"))) return {};
    std::string digits = m[1];
    std::erase(digits, ',');
    return {s, std::stoll(digits)};
  }

  // Removes `name` from the module, so that the next send of it is fresh.
  void remove(const std::string& name) { std::filesystem::remove(module_ + "/" + name); }

 private:
  void start() {
    port_ = fenwox::testing::freePort();
    std::vector<std::string> args = {"rsync", "--daemon", "--no-detach", "--config=" + dir_ + "/rsyncd.conf",
                                     "--address=127.0.0.1", "--port=" + std::to_string(port_),
                                     "--log-file=" + dir_ + "/rsyncd.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "rsync", nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    // The daemon announces nothing on a pipe of ours: its port answering is
    // the sign. A benchmark's set-up, so a short poll will do.
    for (int i = 0; i < 500; ++i) {
      if (fenwox::testing::acceptsConnections(port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended: the port was taken
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string dir_;
  std::string module_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace fenwox::bench
