// PgTestServer: a PostgreSQL server of a test program's own, for the tests
// of the market's PostgreSQL store.
//
// The server is Debian's (the newest version under /usr/lib/postgresql),
// initialised into a scratch folder and run by an unprivileged user (the
// one the package creates, `postgres`, when the program runs as root:
// initdb refuses root), listening only on a socket in that folder, with
// fsync off (a test's data need not survive the machine). It starts on the
// first call of `shared`, once per program, and is stopped by
// `PgServerEnvironment` at the program's end (or killed with the program,
// however that ends). Each test takes a fresh, empty database of its own.
// A test that kills the server takes a private one (`startPrivate`), which
// it can kill (SIGKILL, as a crash would) and start again on the same data
// and port. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fenwox::testing {

class PgTestServer {
 public:
  // The program's server, started on the first call; nullptr when none can
  // be started (`unavailable` says why).
  static PgTestServer* shared();
  static std::string unavailable();
  // Stops the program's server (the environment's tear-down).
  static void stopShared();
  // A server of the caller's own, or nullptr with the reason in `whyNot`.
  static std::unique_ptr<PgTestServer> startPrivate(std::string& whyNot);

  // Kills the server (SIGKILL); its backends end once they notice.
  void kill();
  // Starts the killed server again on its data and port (after crash
  // recovery); empty when it accepts connections, else why not.
  std::string restart();

  // A new, empty database; its connection URI ("postgresql://..."). Throws
  // when the server refuses.
  std::string freshDatabase();
  // The URI of database `name` on this server.
  std::string uri(const std::string& name) const;
  // The server's (postmaster's) process id, -1 when it is not running.
  pid_t pid() const { return server_ ? server_->pid() : -1; }

  ~PgTestServer();

 private:
  PgTestServer() = default;
  // Empty when started, else why not.
  std::string start();
  // Runs the server on the initialised data; empty when it is ready.
  std::string launch();

  TempDir dir_{"pg"};
  std::string bin_;
  std::optional<RunAs> as_;
  std::unique_ptr<Process> server_;
  int port_ = 0;
  std::mutex mutex_;
  int databases_ = 0;  // GUARDED_BY(mutex_)
};

// Stops the shared server after the last test; registered once in every
// test program that includes this header.
class PgServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { PgTestServer::stopShared(); }
};
inline ::testing::Environment* const kPgServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new PgServerEnvironment);

}  // namespace fenwox::testing
