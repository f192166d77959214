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
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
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

  // A new, empty database; its connection URI ("postgresql://..."). Throws
  // when the server refuses.
  std::string freshDatabase();
  // The URI of database `name` on this server.
  std::string uri(const std::string& name) const;

  ~PgTestServer();

 private:
  PgTestServer() = default;
  // Empty when started, else why not.
  std::string start();

  TempDir dir_{"pg"};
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
