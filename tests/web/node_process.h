// The real node and the example worker as child processes, for the
// process-level tests.
//
// The node keeps its identity in the home directory that the user database
// names (not $HOME). So that a test can never create or change the real
// user's identity, the node runs in a mount namespace of its own in which
// that home directory is an empty tmpfs (`unshare -m`, or `unshare -r -m`
// when not running as root). Where no namespace can be made, the node may
// only run if an identity exists already (it is then read, never written);
// otherwise the test is skipped.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace fenwox::tests::web {

using fenwox::testing::freePort;
using fenwox::testing::Process;
using fenwox::testing::run;

inline std::string homeOf(uid_t uid) {
  passwd* pw = ::getpwuid(uid);
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

inline bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The path of the real user's identity file.
inline std::string realIdentityFile() { return homeOf(::getuid()) + "/.fenwox-client/privatekey.wif"; }

// The command prefix that runs a program with an empty home directory, or
// nothing if no namespace can be made here.
inline std::vector<std::string> isolationPrefix() {
  static const std::vector<std::string> prefix = [] {
    std::vector<std::string> candidates[] = {
        {"unshare", "-m"},
        {"unshare", "-r", "-m"},
    };
    for (auto& c : candidates) {
      bool asRoot = c.size() == 3;
      if (::getuid() != 0 && !asRoot) continue;
      // Inside "-r" the process is root, whose home the user database names.
      std::string home = asRoot ? homeOf(0) : homeOf(::getuid());
      if (home.empty()) continue;
      std::vector<std::string> p = c;
      p.insert(p.end(), {"sh", "-c", "mount -t tmpfs fenwox-test-home \"$0\" && exec \"$@\"", home});
      // The probe file must land in the namespace's tmpfs, not in the real home.
      std::string probeFile = home + "/.fenwox-isolation-probe";
      std::vector<std::string> probe = p;
      probe.insert(probe.end(), {"sh", "-c", "touch \"$0\"", probeFile});
      auto [status, out] = run(probe);
      bool leaked = fileExists(probeFile);
      if (leaked) ::unlink(probeFile.c_str());
      if (status == 0 && !leaked) return p;
    }
    return std::vector<std::string>{};
  }();
  return prefix;
}

// Why the node cannot run here safely, or "" if it can.
inline std::string cannotRunNode() {
  if (!isolationPrefix().empty() || fileExists(realIdentityFile())) return "";
  return "no mount namespace for an empty home directory, and no identity to read at " + realIdentityFile();
}

// Starts the node with `args`, isolated as described above, with HOME set to `home`.
inline std::unique_ptr<Process> startNode(const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> argv = isolationPrefix();
  argv.push_back(FENWOX_NODE_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv, std::vector<std::string>{"HOME=" + home});
}

}  // namespace fenwox::tests::web
