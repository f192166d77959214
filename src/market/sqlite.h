// A thin RAII layer over SQLite: a connection, prepared statements and a
// database transaction.
//
// Every statement is prepared from a fixed SQL text and takes its values
// through bound parameters only; nothing here builds SQL from data. A
// `Database` opens in WAL mode with a busy time-out, so that another process
// (the deposit command) may write the same file while the service runs.
// `Statement` objects belong to their database and are reset after each use.
// A `DbTransaction` begins with BEGIN IMMEDIATE (the write lock is taken at
// once, so two writers never deadlock on an upgrade) and rolls back unless
// `commit` succeeded.
// Not thread-safe: a Database and its statements are used by one thread at a
// time (the owner serialises with its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fenwox::market {

class Database;

// One prepared statement; bind from 1, step, read columns from 0.
class Statement {
 public:
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bindNull(int index);
  Statement& bindOpt(int index, const std::optional<std::string>& text);

  // Runs one step: true when a row is available, false when done.
  base::Result<bool> step();
  // Runs to completion (for statements without rows).
  base::Result<void> run();

  int64_t int64(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optText(int column) const;
  bool isNull(int column) const;

  // Clears bindings and resets for the next use (done by the database
  // before each handout).
  void reset();

 private:
  friend class Database;
  Statement(Database& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Database& db_;
  sqlite3_stmt* stmt_;
  bool handedOut_ = false;  // listed in the database's handedOut_
};

class Database {
 public:
  // Opens (creating) the file, or ":memory:", through BatchedWalVfs (a
  // commit's log frames in one write). Sets WAL, synchronous=NORMAL, foreign
  // keys and a busy time-out.
  static base::Result<std::unique_ptr<Database>> open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fixed SQL text (schema creation); never with data in it.
  base::Result<void> exec(const char* sql);
  // The statement for this fixed SQL text, prepared on first use and kept;
  // reset and ready for binding.
  base::Result<Statement*> prepare(const char* sql);
  // Resets every statement handed out since the last call (ends their reads
  // before a commit).
  void resetAll();
  // Calls `hook(arg, connection, database name, frames in the log)` after
  // each commit in write-ahead-log mode, in the committing thread (SQLite's
  // WAL hook; it replaces automatic checkpoints).
  void setCommitHook(int (*hook)(void*, sqlite3*, const char*, int), void* arg);
  int64_t lastInsertRowid() const;
  int changes() const;

  // The last error of the connection as an error value, with `what` in front.
  base::Error error(std::string_view what) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  // Keyed by the address of the fixed SQL text.
  std::unordered_map<const char*, std::unique_ptr<Statement>> statements_;
  // Each at most once, so the list stays as short as statements_.
  std::vector<Statement*> handedOut_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back on destruction unless committed.
class DbTransaction {
 public:
  static base::Result<DbTransaction> begin(Database& db);
  DbTransaction(DbTransaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  DbTransaction& operator=(DbTransaction&&) = delete;
  ~DbTransaction();
  base::Result<void> commit();

 private:
  explicit DbTransaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace fenwox::market
