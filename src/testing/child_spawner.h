// spawnChild: starts a child process for a test or benchmark so that it
// cannot outlive the program that started it. The child is asked to be
// killed (SIGKILL) when its parent dies, whatever ends the parent: a failed
// assertion that aborts, an exception that escapes a benchmark, a test
// runner's time-out. Since the kernel ties that request to the thread that
// forked, every child is forked by one process-wide spawner thread that
// lives as long as the program. A child starts in the network namespace of
// the thread that asked for it, as a fork from that thread would. A child
// may run as another user (a server that refuses to run as root); it takes
// that user's ids before it asks for the parent-death signal, since changing
// them would clear the request. Thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace fenwox::testing {

// The user and group a child runs as (with no supplementary groups).
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// Starts `argv[0]` (a path, or a name looked up in PATH) with `argv` and the
// environment `env` ("NAME=value" entries, the whole environment), its
// standard output and error on `outFd`. The child's pid, or -1 when it could
// not be started (a program that cannot be executed exits with status 127,
// one whose user cannot be taken with 126).
pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
                 std::optional<RunAs> runAs = std::nullopt);

}  // namespace fenwox::testing
