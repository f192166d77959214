// NetNamespace: a network namespace of its own for a benchmark's node, with
// only a loopback device at first. It has no name (nothing under
// /run/netns): the object holds it by a descriptor, and the kernel removes
// it, with every device in it, once that descriptor is closed and no process
// is left inside, however the benchmark ends. Entering it is per thread
// (NetNamespace::Scope): sockets a thread opens inside stay there, threads
// it starts inside start there, and so do the child processes it starts
// through testing::spawnChild. Needs CAP_SYS_ADMIN. A namespace may be
// entered from several threads at once; the object itself is not
// thread-safe.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace fenwox::bench {

class NetNamespace {
 public:
  // A new namespace; throws std::runtime_error when none can be made.
  // The calling thread is where it was when this returns.
  NetNamespace() {
    const int back = ownFd();
    if (::unshare(CLONE_NEWNET) != 0) {
      ::close(back);
      fail("create a network namespace");
    }
    fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int openError = errno;
    returnTo(back);
    errno = openError;
    if (fd_ < 0) fail("open the new network namespace");
  }
  ~NetNamespace() { ::close(fd_); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Puts the calling thread into a namespace until the scope ends, then
  // back into the one it was in. Throws std::runtime_error when it cannot.
  class Scope {
   public:
    explicit Scope(const NetNamespace& ns) : back_(ownFd()) {
      if (::setns(ns.fd_, CLONE_NEWNET) != 0) {
        ::close(back_);
        fail("enter a network namespace");
      }
    }
    ~Scope() { returnTo(back_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const int back_;  // the thread's namespace before
  };

  Scope enter() const { return Scope(*this); }

 private:
  // A descriptor of the calling thread's network namespace.
  static int ownFd() {
    int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open /proc/thread-self/ns/net");
    return fd;
  }
  // Puts the calling thread back into the namespace of `fd` and closes it.
  static void returnTo(int fd) {
    // A thread left in the wrong namespace would reach the wrong hosts.
    if (::setns(fd, CLONE_NEWNET) != 0) std::terminate();
    ::close(fd);
  }
  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error("cannot " + what + ": " + std::strerror(errno));
  }

  int fd_ = -1;
};

}  // namespace fenwox::bench
