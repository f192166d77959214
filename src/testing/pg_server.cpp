/*
 * Creates a throwaway PostgreSQL cluster in a scratch folder and runs a server on it, reachable
 * only through a Unix socket there. A start finds the binaries, chooses the user, runs initdb,
 * picks a port and launches; a restart repeats only the launch, on the same data and port. These
 * steps return an empty string on success and the reason otherwise. One server can be shared by
 * the whole process under a global mutex, while private ones belong to their callers.
 */
#include "testing/pg_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace fenwox::testing {

namespace {

// Held during the whole first start, so that concurrent callers wait for its outcome instead of
// starting servers of their own.
std::mutex sharedMutex;
std::unique_ptr<PgTestServer> sharedServer;  // GUARDED_BY(sharedMutex)
bool tried = false;                          // GUARDED_BY(sharedMutex)
std::string whyNot;                          // GUARDED_BY(sharedMutex)

// The bin folder of the newest PostgreSQL installed the Debian way, or "".
std::string binaries() {
  namespace fs = std::filesystem;
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  // With the error code, a missing folder gives an empty range instead of an exception.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // Compared as numbers, 16 beats 9; as text, "9" would win.
    int v = std::atoi(e.path().filename().c_str());
    if (v > bestVersion && fs::exists(e.path() / "bin/initdb") && fs::exists(e.path() / "bin/postgres")) {
      bestVersion = v;
      best = (e.path() / "bin").string();
    }
  }
  return best;
}

// '/' and the other characters of a path that a URI's query escapes.
std::string uriEscape(const std::string& s) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values. For example, "/tmp/a_1" becomes
  // "%2Ftmp%2Fa_1".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

PgTestServer* PgTestServer::shared() {
  std::lock_guard lock(sharedMutex);
  if (!tried) {
    // Set before the attempt, so a failed start is remembered and not repeated by every test that
    // asks.
    tried = true;
    std::unique_ptr<PgTestServer> s(new PgTestServer);
    whyNot = s->start();
    if (whyNot.empty()) sharedServer = std::move(s);
  }
  return sharedServer.get();
}

std::string PgTestServer::unavailable() {
  std::lock_guard lock(sharedMutex);
  return whyNot;
}

void PgTestServer::stopShared() {
  std::lock_guard lock(sharedMutex);
  // Pointers handed out by shared() dangle from here on. `tried` stays set, so later calls get
  // null rather than a new server.
  sharedServer.reset();
}

std::unique_ptr<PgTestServer> PgTestServer::startPrivate(std::string& whyNot) {
  std::unique_ptr<PgTestServer> s(new PgTestServer);
  whyNot = s->start();
  if (!whyNot.empty()) s.reset();
  return s;
}

std::string PgTestServer::start() {
  bin_ = binaries();
  if (bin_.empty()) return "no /usr/lib/postgresql/<version>/bin/initdb (install postgresql)";
  // PostgreSQL refuses to run as root, so root hands the folder to the user postgres, under whom
  // both initdb and the server then run.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return "running as root and there is no user postgres to run the server";
    as_ = RunAs{pw->pw_uid, pw->pw_gid};
    if (::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return "cannot hand the scratch folder to postgres";
  }
  // -N: no syncs; trust: the socket is in a folder only the server's user can reach.
  Process init({bin_ + "/initdb", "-D", dir_ / "data", "-U", "postgres", "-A", "trust", "-N", "-E", "UTF8", "--locale=C"},
               {}, as_);
  auto status = init.wait(std::chrono::seconds(120));
  // A time-out leaves no status, which differs from 0 and so fails here too.
  if (status != std::optional<int>(0)) return "initdb failed: " + init.output();
  // Without TCP the port only forms part of the socket's file name. It is kept for restarts, so
  // URIs given out earlier stay valid.
  port_ = freePort();
  return launch();
}

std::string PgTestServer::launch() {
  // Turning fsync off risks data only when the machine itself goes down: what a killed server has
  // written stays with the kernel, so a restart can recover it.
  server_ = std::make_unique<Process>(
      std::vector<std::string>{bin_ + "/postgres", "-D", dir_ / "data", "-p", std::to_string(port_), "-k", dir_.path(),
                               "-c", "listen_addresses=", "-c", "fsync=off", "-c", "full_page_writes=off", "-c",
                               "synchronous_commit=on", "-c", "max_connections=300", "-c", "logging_collector=off"},
      std::vector<std::string>{}, as_);
  if (!server_->waitFor("database system is ready to accept connections", std::chrono::seconds(60))) {
    std::string out = server_->output();
    server_.reset();
    return "the server did not start: " + out;
  }
  return "";
}

void PgTestServer::kill() {
  if (server_) server_->kill();
}

std::string PgTestServer::restart() {
  kill();
  // The killed server's backends hold its shared memory until they notice
  // that it died, which a new server refuses to start beside.
  std::string why;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
    why = launch();
    // Only the shared memory complaint is worth another try; success or a different failure ends
    // the loop at once.
    if (why.empty() || why.find("is still in use") == std::string::npos) return why;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return why;
}

PgTestServer::~PgTestServer() {
  if (server_) {
    server_->signal(SIGQUIT);  // immediate shutdown: nothing of it is kept
    if (!server_->wait(std::chrono::seconds(10))) server_->kill();
  }
}

std::string PgTestServer::uri(const std::string& name) const {
  return fmt::format("postgresql:///{}?host={}&port={}&user=postgres", name, uriEscape(dir_.path()), port_);
}

std::string PgTestServer::freshDatabase() {
  std::string name;
  {
    // The lock covers only the counter; the number taken makes the name unique, so databases can
    // be created concurrently.
    std::lock_guard lock(mutex_);
    name = fmt::format("test_{}", ++databases_);
  }
  // libpq returns an object even for a failed connection; it holds the error message and must
  // still be finished.
  std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(uri("postgres").c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
  // The name is this program's own counter, not outside input.
  std::string sql = "CREATE DATABASE " + name;
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(c.get(), sql.c_str()), PQclear);
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(c.get()));
  return uri(name);
}

}  // namespace fenwox::testing
