// fenwox-market: the Fenwox market service, with its books in SQLite or in
// PostgreSQL (-db postgresql://...: any number of these processes may serve
// one database at once).
// Answers -h, -version and errors as the other companion programs do
// (shared/tool_cli.h).
//
//   fenwox-market [options]                        serves until SIGINT or SIGTERM
//   fenwox-market [-keyfile F] trusted-account     prints the trusted account's address
//   fenwox-market [-db F] [-keyfile F] deposit ADDRESS AMOUNT ID
//                                                  books a deposit (the same ID books once)
//
// The deposit command writes into the same database as a running service;
// the service reads balances from the database, so it sees the deposit at
// once.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/stream.h"
#include "common/identity/identity.h"
#include "common/money/money.h"
#include "market/duration.h"
#include "market/market.h"
#include "market/pg.h"
#include "market/pg_store.h"
#include "market/service.h"
#include "market/sqlite_store.h"
#include "market/trusted_key.h"
#include "shared/tool_cli.h"

namespace {

namespace fm = fenwox::market;

constexpr std::string_view kProgram = "fenwox-market";

int failure(std::string_view message) { return fenwox::tools::failure(kProgram, message); }

// The flag set's option lines under the commands the program knows.
std::string usageText(const fenwox::base::FlagSet& flags) {
  return "Usage of fenwox-market:\n"
         "  fenwox-market [options]                      serves the market until SIGINT or SIGTERM\n"
         "  fenwox-market [options] trusted-account      prints the trusted account's address\n"
         "  fenwox-market [options] deposit ADDRESS AMOUNT ID\n"
         "                                               books a deposit (the same ID books once)\n"
         "Options:\n" +
         flags.defaultsText();
}

// Raises the soft limit of open descriptors to the hard limit: every
// connection the market holds costs one (see net::EventServer).
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) std::perror("fenwox-market: cannot raise the descriptor limit");
}

// An empty dir gives the bare name, since adding a slash would point at the root directory: "" and
// "market.db" give "market.db", not "/market.db". A dir that already ends in a slash gets no
// second one.
std::string joinPath(const std::string& dir, std::string_view name) {
  return dir.empty() || dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, db, keyfile, fee, txDeadline, bidLifetime, transmitTime, workTime, verifyTime;
  int64_t maxWait = 30;
  int64_t dbConnections = 8;
  bool version = false;
  fenwox::base::FlagSet flags(std::string(kProgram), fenwox::base::ErrorHandling::ContinueOnError);
  flags.stringVar(&listen, "listen", "127.0.0.1:8090", "Address (host:port) to serve on.");
  flags.stringVar(&db, "db", "",
                  "SQLite database file, :memory:, or a PostgreSQL URI (postgresql://... or postgres://...) "
                  "(default market.db in ~/.fenwox-market).");
  flags.intVar(&dbConnections, "db-connections", 8,
               "Connections to a PostgreSQL database (at most this many transactions at once).");
  flags.stringVar(&keyfile, "keyfile", "",
                  "Key file of the trusted account (default trusted.wif beside the default database).");
  flags.stringVar(&fee, "fee", "", "Money per trade, paid by the buyer (default none).");
  flags.stringVar(&txDeadline, "tx-deadline", "60s", "Time from a match until a transaction's deadline.");
  flags.stringVar(&bidLifetime, "bid-lifetime", "10m", "Time until an unmatched bid expires.");
  // What entering TRANSMITTING, WORKING and UNVERIFIED adds to a transaction's deadline.
  flags.stringVar(&transmitTime, "transmit-time", "2m", "Time added to a transaction's deadline for the transmission.");
  flags.stringVar(&workTime, "work-time", "5m", "Time added to a transaction's deadline for the work.");
  flags.stringVar(&verifyTime, "verify-time", "15m", "Time added to a transaction's deadline for the verification.");
  flags.intVar(&maxWait, "max-wait", 30,
               "Seconds a conditional poll with \"Prefer: wait\" is held at most (0: none is held).");
  flags.boolVar(&version, "version", false, "Print the program's name and version, then exit.");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto ended = fenwox::tools::parseFlags(kProgram, flags, args, version, usageText)) return *ended;
  const auto& rest = flags.args();
  if (!rest.empty() && rest[0] != "trusted-account" && rest[0] != "deposit") {
    return fenwox::tools::usageError(kProgram, fmt::format("unknown command {}", rest[0]), usageText(flags));
  }
  if (!rest.empty() && rest[0] == "trusted-account" && rest.size() != 1) {
    return fenwox::tools::usageError(kProgram, "trusted-account takes no arguments", usageText(flags));
  }
  if (!rest.empty() && rest[0] == "deposit" && rest.size() != 4) {
    return fenwox::tools::usageError(kProgram, "deposit takes ADDRESS AMOUNT ID", usageText(flags));
  }

  // Blocked before any task starts, so that every task inherits the mask
  // and only sigwait below takes these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (db.empty() || keyfile.empty()) {
    auto dir = fenwox::common::identity::getMainConfigDir("fenwox-market");
    if (!dir) return failure(dir.error().message());
    if (auto r = fenwox::common::identity::makeConfigDirs(*dir); !r) return failure(r.error().message());
    if (db.empty()) db = joinPath(*dir, "market.db");
    if (keyfile.empty()) keyfile = joinPath(*dir, "trusted.wif");
  }
  if (!rest.empty() && rest[0] == "trusted-account") {
    auto key = fm::LoadOrCreateTrustedKey(keyfile);
    if (!key) return failure(fmt::format("Couldn't load the trusted key: {}", key.error().message()));
    fmt::print("{}\n", (*key)->GetAddress());
    return 0;
  }

  fm::MarketOptions options;
  if (!fee.empty()) {
    auto m = fenwox::common::money::ParseMoney(fee);
    if (!m) return failure(fmt::format("invalid -fee: {}", m.error().message()));
    if (m->Amount < 0) return failure("invalid -fee: negative");
    options.fee = *m;
  }
  struct DurationFlag {
    const char* name;
    const std::string& text;
    std::chrono::nanoseconds& value;
  };
  const DurationFlag durations[] = {
      {"tx-deadline", txDeadline, options.txDeadline},
      {"bid-lifetime", bidLifetime, options.bidLifetime},
      {"transmit-time", transmitTime, options.phaseGrants.transmitting},
      {"work-time", workTime, options.phaseGrants.working},
      {"verify-time", verifyTime, options.phaseGrants.unverified},
  };
  for (const auto& d : durations) {
    auto parsed = fm::ParseDuration(d.text);
    if (!parsed || *parsed <= std::chrono::nanoseconds(0)) return failure(fmt::format("invalid -{} {}", d.name, d.text));
    d.value = *parsed;
  }
  if (maxWait < 0) return failure(fmt::format("invalid -max-wait {}", maxWait));

  if (dbConnections < 1 || dbConnections > 1000) return failure(fmt::format("invalid -db-connections {}", dbConnections));

  // The books first: a database that cannot be opened leaves no new key
  // file behind.
  std::unique_ptr<fm::MarketStore> store;
  if (fm::isPostgresUri(db)) {
    // The URI may carry a password: the message does not repeat it.
    auto pg = fm::PgMarketStore::open(db, fm::PgStoreOptions{static_cast<size_t>(dbConnections)});
    if (!pg) return failure(fmt::format("Couldn't open the PostgreSQL database: {}", pg.error().message()));
    store = std::move(*pg);
  } else {
    auto file = fm::SqliteMarketStore::open(db);
    if (!file) return failure(file.error().message());
    store = std::move(*file);
  }
  auto key = fm::LoadOrCreateTrustedKey(keyfile);
  if (!key) return failure(fmt::format("Couldn't load the trusted key: {}", key.error().message()));

  fm::Market market(*store, *key, options);

  if (!rest.empty() && rest[0] == "deposit") {
    auto amount = fenwox::common::money::ParseMoney(rest[2]);
    if (!amount) return failure(fmt::format("invalid amount: {}", amount.error().message()));
    // The same id books once; the user learns whether this run booked it.
    bool booked = false;
    (void)store->inTransaction([&](fm::StoreSession& s) -> fenwox::base::Result<void> {
      auto existing = s.accounting().GetDeposit(rest[3]);
      booked = existing && existing->Account == rest[1] && existing->Amount.Amount == amount->Amount &&
               existing->Amount.Currency == amount->Currency;
      return fenwox::base::ok();
    });
    if (auto r = market.BookDeposit(rest[1], *amount, rest[3]); !r) return failure(r.error().message());
    fmt::print("Deposit {} of {} for {} {}\n", rest[3], amount->String(), rest[1], booked ? "already booked" : "booked");
    return 0;
  }

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return failure(fmt::format("invalid -listen {}: want host:port", listen));
  auto port = fenwox::base::parseFlagInt(listen.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return failure(fmt::format("invalid -listen {}: bad port", listen));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  raiseDescriptorLimit();
  fm::ServiceOptions serviceOptions;
  serviceOptions.maxWait = std::chrono::seconds(maxWait);
  fm::MarketService service(market, serviceOptions);
  if (auto r = service.start(host, static_cast<uint16_t>(*port)); !r) return failure(r.error().message());
  fmt::print("Trusted account: {}\nListening on http://{}/\n", market.TrustedAddress(), service.address());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  service.stop();
  return 0;
}
