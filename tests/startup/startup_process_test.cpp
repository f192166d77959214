// Runs the real fenwox-client program and checks its command-line handling,
// resource-directory checks and start-up log lines on standard error.
//
// Every run gets a scratch HOME. The node's identity, though, lives in the
// home directory that the user database reports (getpwuid), not in $HOME, so
// runs that get past the resource-directory check (and would load or create
// .fenwox-client/privatekey.wif) run in a private mount namespace in which a
// scratch directory is mounted over that home directory: they never touch
// the real user's identity. Where no such namespace can be made, those tests
// are skipped rather than run unsafely. Runs that stop at option or
// resource-directory errors end before the identity step and run directly.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/protocol/scripted_market.h"
#include "testing/file.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using fenwox::testing::TempDir;
using fenwox::testing::writeFile;

const std::string kBinary = FENWOX_CLIENT_BINARY;
const std::string kShareDir = fs::path(FENWOX_SHARE_DIR).lexically_normal().string();
constexpr auto kDeadline = std::chrono::seconds(60);  // generous: the program may run under ASan

const std::string kUsage =
    "Usage of fenwox-client:\n"
    "  -datadir string\n"
    "    \tFolder that holds the node's key file (empty: .fenwox-client in the user's home)\n"
    "  -extaddr string\n"
    "    \tIP address or name this host can be reached under from the internet (default \"auto\")\n"
    "  -extiface string\n"
    "    \tNetwork interface on which to listen for connections from other hosts (empty: every interface)\n"
    "  -extport int\n"
    "    \tPort that can be reached from the Internet (-1 disables incoming connections) (default -1)\n"
    "  -fenwoxurl string\n"
    "    \tURL to contact the fenwox service at (default \"http://127.0.0.1:8090/\")\n"
    "  -intiface string\n"
    "    \tNetwork interface on which to listen for internal connections (UI and workers) (default \"127.0.0.1\")\n"
    "  -intport int\n"
    "    \tNetwork port on which to listen for internal connections (UI and workers) (default 8081)\n"
    "  -log-oxel\n"
    "    \tEnable logging for content-addressable file storage\n"
    "  -num-transmitting-bids int\n"
    "    \tMaximum number of transmissions at the same time (default 4)\n"
    "  -num-unmatched-bids int\n"
    "    \tMaximum number of unmatched bids for an article on server (default 1)\n"
    "  -resourcedir string\n"
    "    \tDirectory where the fenwox client loads resources from (default \"auto\")\n"
    "  -trusted-account string\n"
    "    \tAccount to trust when verifying deposit information. (default \"1yopSgWWmVfZ2ghwPwGaoqaHJuyLeDC4T\")\n"
    "  -version\n"
    "    \tPrint the program's name and version, then exit\n";

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 18081;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Mounts $1 over the current user's home directory (as the user database
// names it), then runs the rest of the arguments in its place.
constexpr const char* kIsolateScript =
    "home=$(getent passwd \"$(id -u)\" | cut -d: -f6) && [ -n \"$home\" ] && "
    "mount --bind \"$1\" \"$home\" && shift && exec \"$@\"";

// The unshare(1) options that give a private mount namespace here (empty if none works).
const std::vector<std::string>& isolationOptions() {
  static const std::vector<std::string> options = [] {
    const std::vector<std::vector<std::string>> tries = {{"--mount"}, {"--user", "--map-root-user", "--mount"}};
    for (const auto& t : tries) {
      std::string cmd = "unshare";
      for (const auto& o : t) cmd += " " + o;
      cmd += std::string(" -- /bin/sh -c '") + kIsolateScript + "' sh \"" + fs::temp_directory_path().string() +
             "\" /bin/true >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) return t;
    }
    return std::vector<std::string>{};
  }();
  return options;
}

#define REQUIRE_ISOLATION()                                                                       \
  do {                                                                                            \
    if (isolationOptions().empty()) GTEST_SKIP() << "no private mount namespace for the identity"; \
  } while (0)

enum class Home { Env, Isolated };

// One run of the program with standard error on a pipe and standard output in
// a file. Home::Isolated also hides the user's real home directory (see above).
class Node {
 public:
  Node(const std::vector<std::string>& args, const std::string& home, const std::string& binary = kBinary,
       Home mode = Home::Env)
      : outPath_(home + "/stdout") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    errFd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
      if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
    }
    env.push_back("HOME=" + home);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all;
    if (mode == Home::Isolated) {
      all.push_back("unshare");
      all.insert(all.end(), isolationOptions().begin(), isolationOptions().end());
      all.insert(all.end(), {"--", "/bin/sh", "-c", kIsolateScript, "sh", home});
    }
    all.push_back(binary);
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));
  }

  ~Node() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(errFd_);
  }

  // Reads standard error until it holds `text` (true) or ends (false).
  bool waitFor(std::string_view text) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (err_.find(text) == std::string::npos) {
      if (!readSome(until)) return false;
    }
    return true;
  }

  // True if standard error stays open (the program runs on) for `d`.
  bool staysRunning(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (readSome(until)) {
    }
    return !ended_;
  }

  // Reads standard error to its end and returns the exit status (-signal if killed).
  int wait() {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (readSome(until)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
  }

  const std::string& err() const { return err_; }
  std::string out() const {
    std::ifstream in(outPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The lines of standard error without their date and time.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < err_.size()) {
      size_t end = err_.find('\n', start);
      if (end == std::string::npos) end = err_.size();
      out.push_back(err_.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

 private:
  // One read with a deadline; false at the end of the stream or the deadline.
  bool readSome(std::chrono::steady_clock::time_point until) {
    if (ended_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{errFd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = ::read(errFd_, buf, sizeof buf);
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    err_.append(buf, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string outPath_;
  std::string err_;
  bool ended_ = false;  // standard error reached its end: the program is gone
};

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The lines with their date and time stripped; a line without one is kept whole.
std::vector<std::string> texts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(std::regex_search(l, kStamp) ? l.substr(20) : l);
  return out;
}

struct StartupProcessTest : ::testing::Test {
  TempDir home;
};

TEST_F(StartupProcessTest, HelpPrintsUsageAndExitsTwo) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Node node({h}, home.path());
    EXPECT_EQ(node.wait(), 2) << h;
    auto lines = node.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
    EXPECT_TRUE(texts(lines)[0].starts_with("fenwox-client 0.7.0 ")) << lines[0];
    // After the first log line, the usage text and nothing else.
    EXPECT_EQ(node.err().substr(node.err().find('\n') + 1), kUsage) << h;
    EXPECT_EQ(node.out(), "");
  }
}

TEST_F(StartupProcessTest, OptionErrorsExitTwoWithProblemAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const Case cases[] = {
      {{"-intport=x"}, "invalid value \"x\" for flag -intport: parse error"},
      {{"-intport", "8081x"}, "invalid value \"8081x\" for flag -intport: parse error"},
      {{"--extport=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -extport: value out of range"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-intport"}, "flag needs an argument: -intport"},
      {{"-log-oxel=maybe"}, "invalid boolean value \"maybe\" for -log-oxel: parse error"},
  };
  for (const auto& c : cases) {
    Node node(c.args, home.path());
    EXPECT_EQ(node.wait(), 2) << c.problem;
    std::string err = node.err();
    EXPECT_EQ(err.substr(err.find('\n') + 1), c.problem + "\n" + kUsage);
  }
}

TEST_F(StartupProcessTest, VersionPrintsNameAndVersion) {
  for (const char* v : {"-version", "--version", "-version=true"}) {
    Node node({v}, home.path());
    EXPECT_EQ(node.wait(), 0) << v;
    EXPECT_TRUE(node.out().starts_with("fenwox-client 0.7.0")) << node.out();
    EXPECT_TRUE(node.out().ends_with("\n")) << node.out();
    EXPECT_EQ(texts(node.lines()).size(), 1u) << node.err();  // the version line; nothing was started
  }
}

// Values the node cannot work with end the start like its other stops:
// logged, status 1, before the identity or any service.
TEST_F(StartupProcessTest, RefusedSettingsExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string stop;
  };
  const Case cases[] = {
      {{"-fenwoxurl", "127.0.0.1:8090"}, "Invalid -fenwoxurl \"127.0.0.1:8090\": want an http:// or https:// URL with a host"},
      {{"-fenwoxurl", "ftp://m/"}, "Invalid -fenwoxurl \"ftp://m/\": want an http:// or https:// URL with a host"},
      {{"-fenwoxurl", "http:///x"}, "Invalid -fenwoxurl \"http:///x\": want an http:// or https:// URL with a host"},
      {{"-fenwoxurl", ""}, "Invalid -fenwoxurl \"\": want an http:// or https:// URL with a host"},
      {{"-trusted-account", "1abc"}, "Invalid -trusted-account \"1abc\": "},
      {{"-trusted-account", "1yopSgWWmVfZ2ghwPwGaoqaHJuyLeDC4U"}, "Invalid -trusted-account \"1yopSgWWmVfZ2ghwPwGaoqaHJuyLeDC4U\": "},
  };
  for (const auto& c : cases) {
    Node node(c.args, home.path());
    EXPECT_EQ(node.wait(), 1) << c.stop;
    auto lines = texts(node.lines());
    ASSERT_EQ(lines.size(), 2u) << node.err();
    EXPECT_TRUE(lines[1].starts_with(c.stop)) << lines[1];
    EXPECT_FALSE(fs::exists(home.path() + "/.fenwox-client")) << c.stop;
  }
}

TEST_F(StartupProcessTest, IgnoredArgumentsAreLogged) {
  Node node({"-datadir", home.path() + "/data", "-intport", std::to_string(freePort()), "serve", "-extport", "1"},
            home.path());
  ASSERT_TRUE(node.waitFor("Limiting to ")) << node.err();
  auto lines = texts(node.lines());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Ignoring the arguments after the options: \"serve\" \"-extport\" \"1\"");
  // -extport after the first argument was not read.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "External port is -1."), lines.end()) << node.err();
}

TEST_F(StartupProcessTest, BadResourceDirectoryExitsOne) {
  writeFile(home / "old/info.json", R"({"info": "fenwox-client resource files", "version": "0.6.0"})");
  writeFile(home / "foreign/info.json", R"({"info": "something else", "version": "0.7.0"})");
  writeFile(home / "both/info.json", R"({"info": "something else", "version": "1.0"})");
  fs::create_directories(home / "empty");
  struct Case {
    std::string dir;
    std::string error;
  };
  const Case cases[] = {
      {"/etc/passwd", "Not a directory"},
      {home / "old", "Wrong version: 0.6.0"},
      {home / "foreign", "Not a resource directory"},
      {home / "both", "Wrong version: 1.0"},
      {home / "empty", "open " + home / "empty/info.json" + ": No such file or directory"},
      {home / "missing", "stat " + home / "missing" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Node node({"-resourcedir", c.dir}, home.path());
    EXPECT_EQ(node.wait(), 1) << c.dir;
    auto lines = texts(node.lines());
    ASSERT_EQ(lines.size(), 2u) << node.err();  // the version line, then the stop; nothing was started
    EXPECT_EQ(lines[1], "Directory [" + c.dir + "] is not a valid resource directory: " + c.error);
  }
}

TEST_F(StartupProcessTest, NoResourceDirectoryNextToTheProgram) {
  // A copy of the program in a directory without resources: all five candidates fail.
  std::string bin = home / "inst/bin";
  fs::create_directories(bin);
  fs::copy_file(kBinary, bin + "/fenwox-client");
  fs::create_directories(bin + "/rsc");
  writeFile(bin + "/rsc/info.json", R"({"info": "fenwox-client resource files", "version": "0.1"})");
  Node node({}, home.path(), bin + "/fenwox-client");
  EXPECT_EQ(node.wait(), 1);
  auto lines = texts(node.lines());
  std::string inst = home / "inst";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       lines.empty() ? "" : lines[0],
                       "No resource directory at location [" + bin + "/share/fenwox-client]: stat " + bin +
                           "/share/fenwox-client: No such file or directory",
                       "No resource directory at location [" + inst + "/share/fenwox-client]: stat " + inst +
                           "/share/fenwox-client: No such file or directory",
                       "No resource directory at location [" + bin + "/rsc]: Wrong version: 0.1",
                       "No resource directory at location [" + bin + "/resources]: stat " + bin +
                           "/resources: No such file or directory",
                       "No resource directory at location [" + bin + "]: open " + bin +
                           "/info.json: No such file or directory",
                       "Error finding resource directory: Resource directory not found",
                   }));
}

TEST_F(StartupProcessTest, StartsAndKeepsRunning) {
  REQUIRE_ISOLATION();
  int port = freePort();
  Node node({"-fenwoxurl", "http://127.0.0.1:8090", "-intport", std::to_string(port)}, home.path(), kBinary,
            Home::Isolated);
  const std::string last = "Limiting to 1 unmatched and 4 transferring bids.\n";
  ASSERT_TRUE(node.waitFor(last)) << node.err();
  EXPECT_TRUE(node.staysRunning(std::chrono::milliseconds(300))) << node.err();
  auto lines = node.lines();
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, kStamp)) << l;
  std::vector<std::string> got = texts(lines);
  // The identity's line joins with the identity store; everything else is here, in this order.
  std::erase_if(got, [](const std::string& l) { return l.starts_with("Own Fenwox account: "); });
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].starts_with("fenwox-client 0.7.0 ")) << got[0];
  std::vector<std::string> expected = {
      got[0],
      "Fenwox URL: http://127.0.0.1:8090/",
      "Resource directory: " + kShareDir,
      "External port is -1.",
      "  -> No connections will be accepted from other hosts.",
      "  -> Workers can only accept local jobs.",
      "Internal network interface for UI and workers: 127.0.0.1",
      fmt::format("Internal network port for UI and workers: {}", port),
      "Trusted account: 1yopSgWWmVfZ2ghwPwGaoqaHJuyLeDC4T",
      "Limiting to 1 unmatched and 4 transferring bids.",
  };
  // Later services may add their own lines after the start-up sequence.
  ASSERT_GE(got.size(), expected.size()) << node.err();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_EQ(node.out(), "");
}

// The account a run with `args` names on standard error ("" if it never does).
std::string accountOfRun(const std::vector<std::string>& args, const std::string& home) {
  Node node(args, home);
  const std::string prefix = "Own Fenwox account: ";
  if (!node.waitFor("Limiting to ")) return "";
  for (const auto& l : texts(node.lines())) {
    if (l.starts_with(prefix)) return l.substr(prefix.size());
  }
  return "";
}

// Nodes with different -datadir folders have different identities; each
// folder keeps its own, and the home directory is left alone. No isolation
// is needed: the key files live only in the test's folders.
TEST_F(StartupProcessTest, DataDirHoldsTheIdentity) {
  TempDir data;
  const std::string a = data.path() + "/a", b = data.path() + "/b/nested";
  auto run = [&](const std::string& dir) {
    return accountOfRun({"-datadir", dir, "-intport", std::to_string(freePort())}, home.path());
  };
  std::string first = run(a);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(run(a), first) << "the same folder keeps its identity";
  std::string other = run(b);
  ASSERT_FALSE(other.empty());
  EXPECT_NE(other, first);
  for (const auto& dir : {a, b}) {
    auto st = fs::status(dir + "/privatekey.wif");
    EXPECT_EQ(st.type(), fs::file_type::regular) << dir;
    EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << dir;
  }
  EXPECT_FALSE(fs::exists(home.path() + "/.fenwox-client"));
}

TEST_F(StartupProcessTest, ExternalSettings) {
  REQUIRE_ISOLATION();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // expected in this order
  };
  const Case cases[] = {
      {{"-extport", "0", "-fenwoxurl", "http://127.0.0.1:8090/"},
       {"Fenwox URL: http://127.0.0.1:8090/", "External port is 0.",
        "  -> No connections will be accepted from other hosts.", "  -> Workers can only accept local jobs."}},
      {{"-extaddr", "::1", "-extport", "0"}, {"External port is 0."}},
      {{"-num-unmatched-bids", "3", "--num-transmitting-bids=9", "-trusted-account", "1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm"},
       {"Trusted account: 1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm", "Limiting to 3 unmatched and 9 transferring bids."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-intport", std::to_string(freePort())});
    Node node(args, home.path(), kBinary, Home::Isolated);
    ASSERT_TRUE(node.waitFor("transferring bids.\n")) << node.err();
    std::vector<std::string> got = texts(node.lines());
    auto at = got.begin();
    for (const auto& want : c.lines) {
      at = std::find(at, got.end(), want);
      EXPECT_NE(at, got.end()) << "missing or out of order: " << want << "\n" << node.err();
    }
  }
}

// Sends a bare HTTP/1.0 GET to 127.0.0.1:port and returns the whole answer;
// retries the connection for a few seconds while the service starts.
std::string rawGet(int port, const std::string& path) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      std::string out;
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 5000) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      return out;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > end) return "connect failed";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(StartupProcessTest, ExternalPortIsServedByTheReceiveManager) {
  REQUIRE_ISOLATION();
  int ext = freePort();
  Node node({"-extaddr", "127.0.0.1", "-extport", std::to_string(ext), "-intport", std::to_string(freePort())},
            home.path(), kBinary, Home::Isolated);
  ASSERT_TRUE(node.waitFor("transferring bids.\n")) << node.err();
  auto got = texts(node.lines());
  EXPECT_NE(std::find(got.begin(), got.end(), "External address: 127.0.0.1"), got.end()) << node.err();
  EXPECT_NE(std::find(got.begin(), got.end(), "External port: " + std::to_string(ext)), got.end()) << node.err();
  std::string answer = rawGet(ext, "/0123abcd");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n404 page not found\n")) << answer;
  EXPECT_TRUE(node.waitFor("Don't know how to handle request. Endpoint: <nil>")) << node.err();
}

// -extiface binds the external port to one interface only.
TEST_F(StartupProcessTest, ExternalInterface) {
  int ext = freePort();
  Node node({"-datadir", home.path() + "/data", "-extaddr", "127.0.0.1", "-extiface", "127.0.0.1", "-extport",
             std::to_string(ext), "-intport", std::to_string(freePort())},
            home.path());
  ASSERT_TRUE(node.waitFor("transferring bids.\n")) << node.err();
  std::string answer = rawGet(ext, "/0123abcd");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
  // Nobody listens on the port of another loopback address.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ext));
  addr.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(StartupProcessTest, AutomaticAddressNeedsTheMarket) {
  REQUIRE_ISOLATION();
  // Nothing answers "myip" here, so start-up stops before serving.
  Node node({"-extport", std::to_string(freePort()), "-fenwoxurl", "http://127.0.0.1:1/"}, home.path(), kBinary,
            Home::Isolated);
  EXPECT_EQ(node.wait(), 1);
  auto got = texts(node.lines());
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().starts_with("Error auto-determining IP address: ")) << node.err();
  for (const auto& l : got) EXPECT_FALSE(l.starts_with("External address: ")) << l;
}

TEST_F(StartupProcessTest, AutomaticAddressFromTheMarket) {
  REQUIRE_ISOLATION();
  using fenwox::common::protocol::testing::ScriptedMarket;
  ScriptedMarket market;
  market.on("/myip", ScriptedMarket::reply(200, "127.0.0.1"));
  int ext = freePort();
  Node node({"-extport", std::to_string(ext), "-intport", std::to_string(freePort()), "-fenwoxurl", market.url()},
            home.path(), kBinary, Home::Isolated);
  ASSERT_TRUE(node.waitFor("transferring bids.\n")) << node.err();
  auto got = texts(node.lines());
  EXPECT_NE(std::find(got.begin(), got.end(), "External address: 127.0.0.1"), got.end()) << node.err();
  auto asked = market.seen("/myip");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header.get("User-Agent"), "FenwoxClient/0.7.0");
  std::string answer = rawGet(ext, "/0123abcd");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
}

}  // namespace

namespace {

TEST_F(StartupProcessTest, ServiceFailureEndsTheProcess) {
  REQUIRE_ISOLATION();
  // Hold a port so that the internal service cannot listen on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);

  Node node({"-intport", std::to_string(port)}, home.path(), kBinary, Home::Isolated);
  EXPECT_EQ(node.wait(), 1) << node.err();
  ::close(fd);
  auto got = texts(node.lines());
  ASSERT_GE(got.size(), 2u) << node.err();
  EXPECT_EQ(got[got.size() - 2], "Limiting to 1 unmatched and 4 transferring bids.") << node.err();
  EXPECT_TRUE(got.back().starts_with("Exiting because of: ")) << node.err();
  EXPECT_NE(got.back().find(std::to_string(port)), std::string::npos) << got.back();
}

}  // namespace
