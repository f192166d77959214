/*
 * Wraps libpq so that results are freed by their owner and failures come back as error values. A
 * statement passes from `exec` or `run` through `againIfLost`, which may send it twice, to
 * `check`, which takes over the raw result and sorts a failure into lost connection, retry or
 * plain error. `prepared_` mirrors the statements known to the current server session, so
 * `reconnect` empties it.
 */
#include "market/pg.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace fenwox::market {

bool isPostgresUri(std::string_view uri) {
  return uri.starts_with("postgresql://") || uri.starts_with("postgres://");
}

PgResult& PgResult::operator=(PgResult&& o) noexcept {
  if (this != &o) {
    PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

PgResult::~PgResult() { PQclear(r_); }

int PgResult::rows() const { return PQntuples(r_); }

int64_t PgResult::affected() const {
  const char* n = PQcmdTuples(r_);
  // The count is an empty string for a command that changes no rows, such as BEGIN, and reads as
  // 0.
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

std::string PgResult::command() const { return PQcmdStatus(r_); }

bool PgResult::isNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }

std::string PgResult::text(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
}

std::optional<std::string> PgResult::optText(int row, int col) const {
  // `text` alone can't tell NULL from an empty string: libpq gives an empty value for both.
  if (isNull(row, col)) return std::nullopt;
  return text(row, col);
}

int64_t PgResult::int64(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }

namespace {

// The text of a failed connection attempt, without its trailing newline.
std::string connectionError(pg_conn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

}  // namespace

base::Result<void> PgConnection::setUp(pg_conn* c) {
  // An accepted request is answered only after its commit reached the
  // disk, whatever the server's default; times are handled in UTC.
  PGresult* r = PQexec(c, "SET synchronous_commit = on; SET TIME ZONE 'UTC'; SET client_min_messages = warning");
  // libpq stops at the first failing statement and returns the last result, so this one status
  // covers all three settings.
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ok) return base::fail(base::errorf("postgres: setting up the session: {}", connectionError(c)));
  return base::ok();
}

base::Result<std::unique_ptr<PgConnection>> PgConnection::connect(const std::string& uri) {
  pg_conn* c = PQconnectdb(uri.c_str());
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
    std::string m = connectionError(c);
    PQfinish(c);
    return base::fail(base::errorf("postgres: {}", m));
  }
  // The server's messages reach the caller as errors, not on standard error.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  if (auto r = setUp(c); !r) {
    PQfinish(c);
    return base::fail(r.error());
  }
  return std::unique_ptr<PgConnection>(new PgConnection(c));
}

PgConnection::~PgConnection() { PQfinish(c_); }

bool PgConnection::broken() const { return PQstatus(c_) != CONNECTION_OK; }

base::Result<void> PgConnection::reconnect() {
  // Prepared statements end with their session; a name kept here would make `execOnce` run one
  // that the new session lacks.
  prepared_.clear();
  PQreset(c_);
  if (PQstatus(c_) != CONNECTION_OK) return base::fail(base::wrapf(ErrPgConnection, "postgres: {}", connectionError(c_)));
  return setUp(c_);
}

base::Result<PgResult> PgConnection::check(pg_result* raw, std::string_view what) {
  // Owns `raw` from here, so each return below frees it or hands it on.
  PgResult r(raw);
  auto status = PQresultStatus(raw);
  if (raw != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) return r;
  if (raw == nullptr || broken()) {
    return base::fail(base::wrapf(ErrPgConnection, "postgres: {}: {}", what, connectionError(c_)));
  }
  const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
  std::string code = state ? state : "";
  std::string message = fmt::format("postgres: {}: {} ({})", what, primary ? primary : "error", code);
  if (code == "40001" || code == "40P01") return base::fail(base::Error::wrapping(std::move(message), ErrPgRetry));
  return base::fail(base::errorf("{}", message));
}

// A statement sent outside a transaction on a connection the server has
// dropped meanwhile (a restart, an idle time-out) fails without having
// changed anything that a transaction could lose: it is sent once more on a
// new connection. Inside a transaction the loss is the caller's to report.
template <typename Send>
base::Result<PgResult> PgConnection::againIfLost(const Send& send) {
  // Read before sending: once the connection is lost, the status is no longer idle.
  const bool idle = PQtransactionStatus(c_) == PQTRANS_IDLE;
  auto r = send();
  if (r || !idle || !r.error().is(ErrPgConnection)) return r;
  // If reconnecting fails, the caller gets the first error; a second failed send is returned as it
  // is, with no third try.
  if (auto c = reconnect(); !c) return r;
  return send();
}

base::Result<PgResult> PgConnection::exec(const char* sql, const PgParams& params) {
  return againIfLost([&] { return execOnce(sql, params); });
}

base::Result<PgResult> PgConnection::execOnce(const char* sql, const PgParams& params) {
  // Looked up by address, not content, so `sql` must be a text that stays unchanged at its
  // address, such as a literal.
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    // Entries are added singly and cleared together, so the count gives an unused name: s0, then
    // s1. A failed prepare stores nothing.
    std::string name = "s" + std::to_string(prepared_.size());
    auto r = check(PQprepare(c_, name.c_str(), sql, 0, nullptr), "prepare");
    if (!r) return base::fail(r.error());
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  const auto& values = params.values();
  std::vector<const char*> p;
  p.reserve(values.size());
  // These pointers borrow from `params`, which outlives the call; a null pointer sends SQL NULL,
  // while an empty string stays an empty text.
  for (const auto& v : values) p.push_back(v ? v->c_str() : nullptr);
  return check(PQexecPrepared(c_, it->second.c_str(), static_cast<int>(p.size()), p.data(), nullptr, nullptr, 0),
               "query");
}

base::Result<PgResult> PgConnection::run(const char* sql) {
  return againIfLost([&] { return check(PQexec(c_, sql), "statement"); });
}

int PgConnection::socket() const { return PQsocket(c_); }

base::Result<void> PgConnection::consumeInput() {
  if (PQconsumeInput(c_) == 0) return base::fail(base::wrapf(ErrPgConnection, "postgres: {}", connectionError(c_)));
  return base::ok();
}

std::vector<std::string> PgConnection::takeNotifications() {
  std::vector<std::string> out;
  // `PQnotifies` only hands out what is already read and doesn't touch the socket, so
  // `consumeInput` comes first.
  while (PGnotify* n = PQnotifies(c_)) {
    out.emplace_back(n->extra);
    PQfreemem(n);
  }
  return out;
}

}  // namespace fenwox::market
