#include "testing/child_spawner.h"

#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/process.h"

namespace fenwox::testing {
namespace {

TEST(ChildSpawner, ChildOutputAndStatusReachTheParent) {
  Process echo({"sh", "-c", "echo started; exit 3"});
  ASSERT_TRUE(echo.started());
  EXPECT_EQ(echo.wait(), 3);
  EXPECT_EQ(echo.output(), "started\n");

  Process missing({"/nonexistent/program"});
  EXPECT_EQ(missing.wait(), 127);
}

// A program that dies without cleaning up (here: _exit, as after an abort or
// an escaped exception) takes its children with it.
TEST(ChildSpawner, ChildDiesWithItsParent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(fds[0]);
    pid_t child = spawnChild({"sleep", "60"}, {}, 2);
    (void)!::write(fds[1], &child, sizeof child);
    ::_exit(0);  // no destructor kills the child
  }
  ::close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  ASSERT_GT(child, 0);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  int status = 0;
  ::waitpid(parent, &status, 0);
  if (pidfd < 0) GTEST_SKIP() << "no pidfd_open here, and the child may already be gone";
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the child outlived its parent";
  ::close(pidfd);
}

// A thread that entered a network namespace of its own starts its children
// there, not in the spawner thread's; other threads' children stay where
// they were.
TEST(ChildSpawner, ChildStartsInItsCallersNetworkNamespace) {
  auto childNamespace = [] {
    Process p({"readlink", "/proc/self/ns/net"});
    (void)p.wait();
    std::string out = p.output();
    return out.substr(0, out.find('\n'));
  };
  const std::string outer = std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
  EXPECT_EQ(childNamespace(), outer);  // the spawner thread exists from here on, in `outer`
  std::string inner, fromInner, error;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = "no network namespace of its own here (needs CAP_SYS_ADMIN)";
      return;
    }
    inner = std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
    fromInner = childNamespace();
  }).join();
  if (!error.empty()) GTEST_SKIP() << error;
  EXPECT_NE(inner, outer);
  EXPECT_EQ(fromInner, inner);
  EXPECT_EQ(childNamespace(), outer);
}

}  // namespace
}  // namespace fenwox::testing
