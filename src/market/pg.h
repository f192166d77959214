// A thin RAII layer over libpq: a connection, a query's result and its
// parameters.
//
// Every query is a fixed SQL text whose values travel as parameters only
// ($1, $2, ...); nothing here builds SQL from data. A connection prepares
// each fixed text once, on first use, and runs it prepared from then on. An
// error of the server carries its SQLSTATE; those that say the transaction
// lost a race and may simply be run again (serialization failure 40001,
// deadlock 40P01) also wrap `ErrPgRetry`, and a lost connection wraps
// `ErrPgConnection`. A connection that the server dropped while it was idle
// connects again by itself and sends its statement once more (see
// `againIfLost`).
// Not thread-safe: a connection and its results are used by one thread at a
// time (a pool lends each connection to one holder).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct pg_conn;
struct pg_result;

namespace fenwox::market {

// Looked for with `is`: the transaction may be run again from its start.
inline const base::Error ErrPgRetry = base::Error::sentinel("postgres: transaction may be retried");
// Looked for with `is`: the connection to the server was lost.
inline const base::Error ErrPgConnection = base::Error::sentinel("postgres: connection lost");

// Whether `uri` names a PostgreSQL database ("postgresql://..." or "postgres://...").
bool isPostgresUri(std::string_view uri);

// The text values of a query's parameters, in order ($1 first); an absent one is SQL NULL.
class PgParams {
 public:
  PgParams& add(int64_t v) { return add(std::string_view(std::to_string(v))); }
  PgParams& add(std::string_view text) {
    values_.emplace_back(std::string(text));
    return *this;
  }
  PgParams& add(const std::string& text) { return add(std::string_view(text)); }
  PgParams& add(const char* text) { return add(std::string_view(text)); }
  PgParams& addNull() {
    values_.emplace_back();
    return *this;
  }
  PgParams& addOpt(const std::optional<std::string>& text) { return text ? add(*text) : addNull(); }
  const std::vector<std::optional<std::string>>& values() const { return values_; }

 private:
  std::vector<std::optional<std::string>> values_;
};

// The rows of a query (text format), owned: freed on destruction.
class PgResult {
 public:
  explicit PgResult(pg_result* r) : r_(r) {}
  PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  PgResult& operator=(PgResult&& o) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult();

  int rows() const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t affected() const;
  // The command's tag ("COMMIT", "ROLLBACK", "INSERT 0 1", ...).
  std::string command() const;
  bool isNull(int row, int col) const;
  std::string text(int row, int col) const;
  std::optional<std::string> optText(int row, int col) const;
  int64_t int64(int row, int col) const;

 private:
  pg_result* r_;
};

class PgConnection {
 public:
  // Connects to `uri` (a libpq connection string or URI) and sets what
  // every session of the market relies on: synchronous commits, UTC, and
  // no notices on standard error (only warnings and errors).
  static base::Result<std::unique_ptr<PgConnection>> connect(const std::string& uri);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs the fixed SQL text `sql` (prepared once per connection) with `params`.
  base::Result<PgResult> exec(const char* sql, const PgParams& params = {});
  // Runs fixed SQL text without parameters, possibly several statements
  // (schema creation, BEGIN, COMMIT, LISTEN).
  base::Result<PgResult> run(const char* sql);

  // The connection was lost (every query fails until `reconnect`).
  bool broken() const;
  // Connects again to the same server; texts are prepared anew.
  base::Result<void> reconnect();

  // For a listening connection: the socket to wait on, reading what
  // arrived, and the payloads of the notifications read so far.
  int socket() const;
  base::Result<void> consumeInput();
  std::vector<std::string> takeNotifications();

 private:
  explicit PgConnection(pg_conn* c) : c_(c) {}
  base::Result<PgResult> execOnce(const char* sql, const PgParams& params);
  template <typename Send>
  base::Result<PgResult> againIfLost(const Send& send);
  base::Result<PgResult> check(pg_result* r, std::string_view what);
  static base::Result<void> setUp(pg_conn* c);

  pg_conn* c_;
  // Statement names by the address of their fixed SQL text.
  std::unordered_map<const char*, std::string> prepared_;
};

}  // namespace fenwox::market
