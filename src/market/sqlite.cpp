#include "market/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "market/batched_vfs.h"

namespace fenwox::market {

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bindOpt(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

base::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(db_.error("sqlite step"));
}

base::Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return base::fail(r.error());
    if (!*r) return base::ok();
  }
}

int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Statement::optText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

base::Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           BatchedWalVfs());
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return base::fail(base::errorf("Couldn't open database {}: {}", path, msg));
  }
  std::unique_ptr<Database> db(new Database(raw));
  // Another process (the deposit command) may hold the write lock for a
  // moment; wait for it rather than fail.
  sqlite3_busy_timeout(raw, 10000);
  // WAL: readers never block the writer. synchronous=NORMAL in WAL mode makes
  // every commit durable against a crash of the process: the commit is in
  // the log file before COMMIT returns; only a power loss can undo the last
  // commits (FULL would fsync each one and make the disk the bottleneck).
  // A page cache of 64 MiB keeps the open bids and the accounts in memory.
  // Pages of 2 KiB (for a new file; an existing one keeps its size): a
  // commit writes every page it changed into the log, and a booking changes
  // about eight pages of different tables, so it writes 40 % fewer bytes
  // than with 4 KiB pages; every record still fits in its page.
  if (auto r = db->exec("PRAGMA page_size=2048; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                        "PRAGMA foreign_keys=ON; PRAGMA cache_size=-65536;");
      !r) {
    return base::fail(r.error());
  }
  return db;
}

Database::~Database() {
  statements_.clear();
  sqlite3_close(db_);
}

base::Result<void> Database::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return base::fail(base::errorf("sqlite: {}", text));
  }
  return base::ok();
}

base::Result<Statement*> Database::prepare(const char* sql) {
  Statement* st = nullptr;
  if (auto it = statements_.find(sql); it != statements_.end()) {
    st = it->second.get();
    st->reset();
  } else {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      return base::fail(error("sqlite prepare"));
    }
    st = statements_.emplace(sql, std::unique_ptr<Statement>(new Statement(*this, stmt))).first->second.get();
  }
  if (!st->handedOut_) {
    st->handedOut_ = true;
    handedOut_.push_back(st);
  }
  return st;
}

void Database::resetAll() {
  for (Statement* st : handedOut_) {
    st->reset();
    st->handedOut_ = false;
  }
  handedOut_.clear();
}

void Database::setCommitHook(int (*hook)(void*, sqlite3*, const char*, int), void* arg) {
  sqlite3_wal_hook(db_, hook, arg);
}

int64_t Database::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

base::Error Database::error(std::string_view what) const {
  return base::errorf("{}: {}", what, sqlite3_errmsg(db_));
}

base::Result<DbTransaction> DbTransaction::begin(Database& db) {
  auto st = db.prepare("BEGIN IMMEDIATE");
  if (!st) return base::fail(st.error());
  if (auto r = (*st)->run(); !r) return base::fail(r.error());
  return DbTransaction(&db);
}

DbTransaction::~DbTransaction() {
  if (db_ == nullptr) return;
  if (auto st = db_->prepare("ROLLBACK"); st) (void)(*st)->run();
}

base::Result<void> DbTransaction::commit() {
  auto st = db_->prepare("COMMIT");
  if (!st) return base::fail(st.error());
  if (auto r = (*st)->run(); !r) return base::fail(r.error());
  db_ = nullptr;
  return base::ok();
}

}  // namespace fenwox::market
