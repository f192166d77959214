// Test support: the market's books on either store, so that a suite runs
// the same tests against SQLite and PostgreSQL (TEST_P over `Backend`).
// A `TestBooks` is one database of the test's own: a file in a scratch
// folder (or SQLite's memory), or a fresh database on the program's
// PostgreSQL test server; `open` opens a store on it, as often as a test
// wants (two stores on one database are two processes' books). A test on
// PostgreSQL is skipped, saying why, when no server can be started here.
// Test-only; one object per test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "market/pg_store.h"
#include "market/sqlite_store.h"
#include "testing/pg_server.h"
#include "testing/temp_dir.h"

namespace fenwox::market::testing {

enum class Backend { SQLite, PostgreSQL };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

inline const auto kBothBackends = ::testing::Values(Backend::SQLite, Backend::PostgreSQL);

class TestBooks {
 public:
  // `memory`: SQLite in memory (one store only) instead of a file.
  explicit TestBooks(Backend backend, bool memory = false) : backend_(backend) {
    if (backend == Backend::SQLite) {
      location_ = memory ? ":memory:" : dir_ / "market.db";
      return;
    }
    auto* server = fenwox::testing::PgTestServer::shared();
    if (server == nullptr) {
      unavailable_ = "no PostgreSQL server: " + fenwox::testing::PgTestServer::unavailable();
      return;
    }
    location_ = server->freshDatabase();
  }

  Backend backend() const { return backend_; }
  // Why these books cannot be had here ("" when they can).
  const std::string& unavailable() const { return unavailable_; }
  // The file or URI, as the -db option takes it.
  const std::string& location() const { return location_; }

  // A store on these books; a failure to open is a test failure (and null).
  std::unique_ptr<MarketStore> open(size_t connections = 8) const {
    if (backend_ == Backend::SQLite) {
      auto s = SqliteMarketStore::open(location_);
      EXPECT_TRUE(s) << s.error().message();
      return s ? std::unique_ptr<MarketStore>(std::move(*s)) : nullptr;
    }
    auto s = PgMarketStore::open(location_, PgStoreOptions{connections});
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::unique_ptr<MarketStore>(std::move(*s)) : nullptr;
  }

 private:
  Backend backend_;
  fenwox::testing::TempDir dir_;
  std::string location_;
  std::string unavailable_;
};

}  // namespace fenwox::market::testing

// Skips the test (saying why) when `books` cannot be had here.
#define SKIP_UNLESS_BOOKS(books)         \
  if (!(books).unavailable().empty()) {  \
    GTEST_SKIP() << (books).unavailable(); \
  }
