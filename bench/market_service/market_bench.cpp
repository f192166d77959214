// The market service's two figures, each beside a baseline of the same run,
// sampled in turns (bench/support/paired_samples.h):
//  - conditional polls: wrk (4 threads, 16 keep-alive connections) asking
//    for a bid with "If-None-Match" naming its present tag, so every answer
//    is 304, against wrk asking the same server for its constant "motd"
//    page;
//  - accepted bids: `threads` participants posting pre-signed BUY bids over
//    keep-alive connections to a service on a database file (one after the
//    other, or pipelined two deep so that the service's threads never wait
//    for a client's round trip), against the
//    market's signature verification of the very documents and signatures
//    of those bids, on as many threads (every bid costs the service one
//    verification; the rest is parsing, HTTP and the books).
//  - accepted bids of market processes: 1, 2 or 4 fenwox-market processes
//    on one PostgreSQL database (`-db URI`, else a fresh database on a
//    server of the benchmark's own) against one process on an SQLite file,
//    all pinned to the same cores (BENCH_CORES, default 0-3), 16
//    participants posting pre-signed BUY bids pipelined two deep, spread
//    over the processes; the bids go to one article, or spread over
//    `-articles N` of them (default 16: a market has many books, and
//    bookings in one book wait for each other). The PostgreSQL server, when
//    it runs on this machine, is pinned to BENCH_PG_CORES if that is set,
//    and each market process's pool has BENCH_DB_CONNECTIONS connections
//    (default that of fenwox-market);
//    the cores used by the server and by the markets (CPU seconds per second
//    of a round) are reported beside the rates.
// Signing and fetching nonces happen before the clock runs (the client's
// work, not the service's). Two breakdowns of a bid's cost go with them: the
// HTTP exchange of a refused form, and the booking transaction alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "base/url_escape.h"
#include "common/bitcoin/signature.h"
#include "common/fenwox/ledger.h"
#include "market/service.h"
#include "market/sqlite_store.h"
#include "market/test_participant.h"
#include "pg_server_cpu.h"
#include "pipelined_poster.h"
#include "market/pg.h"
#include "market/pg_store.h"
#include "support/child_commands.h"
#include "support/paired_samples.h"
#include "testing/pg_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fenwox::market {
namespace {

using testing::Participant;

using bench::have;
using bench::run;

// wrk's requests per second; `script` sets headers (may be empty).
std::optional<double> wrkRate(const std::string& url, const std::string& script) {
  std::string cmd = script.empty() ? fmt::format("wrk -t4 -c16 -d2s {} 2>&1", url)
                                   : fmt::format("wrk -t4 -c16 -d2s -s {} {} 2>&1", script, url);
  std::string out = run(cmd);
  std::smatch m;
  static const std::regex re(R"(Requests/sec:\s+([0-9.]+))");
  if (!std::regex_search(out, m, re)) return std::nullopt;
  // Any non-2xx/3xx answer would be a broken figure.
  if (out.find("Non-2xx or 3xx") != std::string::npos) return std::nullopt;
  return std::stod(m[1]);
}

struct Running {
  // On a database file in a scratch directory, or in memory.
  explicit Running(bool onDisk) {
    store = std::move(*SqliteMarketStore::open(onDisk ? dir / "market.db" : std::string(":memory:")));
    key = *LoadOrCreateTrustedKey(dir / "trusted.wif");
    market = std::make_unique<Market>(*store, key, MarketOptions{});
    ServiceOptions o;
    o.logger = base::Logger::Root().New("bench");
    service = std::make_unique<MarketService>(*market, o);
    if (!service->start("127.0.0.1", 0)) std::abort();
    url = "http://" + service->address() + "/";
  }
  fenwox::testing::TempDir dir{"market-bench"};
  std::unique_ptr<SqliteMarketStore> store;
  KeyPairPtr key;
  std::unique_ptr<Market> market;
  std::unique_ptr<MarketService> service;
  std::string url;
};

void ConditionalPolls(benchmark::State& state) {
  if (!have("wrk")) {
    state.SkipWithError("wrk missing");
    return;
  }
  Running m(false);
  Participant p(m.url);
  if (!m.market->BookDeposit(p.address(), *common::money::ParseMoney("BTC 1"), "d")) std::abort();
  auto bid = p.placeBid("BUY", "poll", "mBTC 1");
  std::string id = bid.header.get("X-Bid-Key");
  std::string etag = p.get("bid/" + id, {{"Accept", "application/json"}}).header.get("ETag");
  std::string script = m.dir / "poll.lua";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::string escaped;
    for (char c : etag) escaped += (c == '"' ? std::string("\\\"") : std::string(1, c));
    fmt::print(f, "wrk.headers[\"Accept\"] = \"application/json\"\nwrk.headers[\"If-None-Match\"] = \"{}\"\n", escaped);
    std::fclose(f);
  }
  if (p.get("bid/" + id, {{"Accept", "application/json"}, {"If-None-Match", etag}}).status != 304) {
    state.SkipWithError("no 304");
    return;
  }
  bench::PairedRatios ratios;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      auto polls = wrkRate(m.url + "bid/" + id, script);
      auto plain = wrkRate(m.url + "motd", "");
      if (!polls || !plain) {
        state.SkipWithError("wrk failed");
        return;
      }
      ratios.add(*polls, *plain);
    }
  }
  ratios.report(state, "polls_304_per_s", "constant_gets_per_s");
}
BENCHMARK(ConditionalPolls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void AcceptedBids(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  constexpr int kPerThread = 300;
  Running market(std::getenv("BENCH_MEMORY") == nullptr);
  std::vector<std::unique_ptr<Participant>> ps;
  std::vector<std::unique_ptr<bench::PipelinedPoster>> pipelined;
  const std::string address = market.service->address();
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  for (int t = 0; t < threads; ++t) {
    pipelined.push_back(std::make_unique<bench::PipelinedPoster>(port, "/bid"));
    ps.push_back(std::make_unique<Participant>(market.url));
    if (!market.market->BookDeposit(ps.back()->address(), *common::money::ParseMoney("BTC 1000"),
                                    "d" + std::to_string(t))) {
      std::abort();
    }
  }
  bench::PairedRatios ratios;
  for (auto _ : state) {
    // Five pairs: a shared machine swings single pairs widely.
    for (int round = 0; round < 5; ++round) {
      // Pre-signed forms with fresh nonces, and the document and signature
      // of each (the form is the document, then "&signature=").
      std::vector<std::vector<std::string>> forms(threads);
      std::vector<std::vector<std::pair<std::string, std::string>>> documents(threads);
      std::vector<std::thread> signers;
      for (int t = 0; t < threads; ++t) {
        signers.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            std::string form = ps[t]->bidForm("BUY", "bench", "uBTC 1", ps[t]->nonce());
            size_t cut = form.rfind("&signature=");
            documents[t].emplace_back(form.substr(0, cut), *base::queryUnescape(form.substr(cut + 11)));
            forms[t].push_back(std::move(form));
          }
        });
      }
      for (auto& s : signers) s.join();

      std::atomic<int> accepted{0};
      auto begin = std::chrono::steady_clock::now();
      std::vector<std::thread> posters;
      for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
          if (depth == 0) {
            for (auto& f : forms[t]) {
              if (ps[t]->postForm("bid", std::move(f)).status == 303) ++accepted;
            }
            return;
          }
          for (int status : pipelined[t]->postAll(forms[t], static_cast<size_t>(depth))) {
            if (status == 303) ++accepted;
          }
        });
      }
      for (auto& p : posters) p.join();
      double bidRate = accepted.load() / std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      if (accepted.load() != threads * kPerThread) {
        state.SkipWithError("a bid was refused");
        return;
      }

      // The baseline: each thread verifies the documents and signatures its
      // participant has just posted.
      std::atomic<int> verified{0};
      begin = std::chrono::steady_clock::now();
      std::vector<std::thread> verifiers;
      for (int t = 0; t < threads; ++t) {
        verifiers.emplace_back([&, t] {
          for (const auto& [doc, sig] : documents[t]) {
            if (common::bitcoin::VerifySignatureBase64(doc, ps[t]->address(), sig)) ++verified;
          }
        });
      }
      for (auto& v : verifiers) v.join();
      double verifyRate =
          verified.load() / std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      if (verified.load() != threads * kPerThread) {
        state.SkipWithError("a verification failed");
        return;
      }
      ratios.add(bidRate, verifyRate);
    }
  }
  ratios.report(state, "accepted_bids_per_s", "verifications_per_s");
}
// Arguments: threads, and how the participants post: 0 one bid after the
// other through the node's HTTP client (each thread's service thread idles
// through every round trip), 2 with the next bid already on the way
// (pipelined on the keep-alive connection, so the service's threads stay
// busy: the service's own rate on as many threads).
BENCHMARK(AcceptedBids)
    ->ArgNames({"threads", "pipelined"})
    ->ArgsProduct({{1, 4, 8}, {0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The HTTP exchange alone: a refused bid form (no signature to check, no
// booking) posted over one keep-alive connection, one thread.
void RefusedPosts(benchmark::State& state) {
  Running m(false);
  Participant p(m.url);
  for (auto _ : state) {
    if (p.postForm("bid", "article=x").status != 400) state.SkipWithError("not refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RefusedPosts)->Unit(benchmark::kMicrosecond);

// The books alone: one database transaction per bid as the service runs it
// (its served form made first; then balance check, insert, booking, match
// query) on a database file, one thread.
void BookingsAlone(benchmark::State& state) {
  Running m(true);
  const std::string who = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT";
  if (!m.market->BookDeposit(who, *common::money::ParseMoney("BTC 1000"), "d")) std::abort();
  common::fenwox::Bid bid;
  bid.Type = common::fenwox::BidType::BUY;
  bid.State = common::fenwox::BidState::PLACED;
  bid.Article = common::fenwox::ArticleId("bench");
  bid.Price = *common::money::ParseMoney("uBTC 1");
  bid.Fee = common::money::Money{0, bid.Price.Currency};
  bid.Participant = who;
  bid.Created = m.market->now();
  bid.Expires = base::Time::utc(bid.Created.instant + std::chrono::hours(1));
  for (auto _ : state) {
    StoredJSON served = ServedBid(bid);  // made before the transaction, as the service does
    auto r = m.store->inTransaction([&](StoreSession& s) -> base::Result<void> {
      if (auto c = common::fenwox::CheckBalance(bid, s.accounting()); !c) return c;
      auto id = s.InsertBid(bid, served);
      if (!id) return base::fail(id.error());
      if (auto b = common::fenwox::Book(bid, s.accounting(), *id); !b) return b;
      auto found = s.OldestMatch(bid, bid.Created);
      if (!found) return base::fail(found.error());
      return base::ok();
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BookingsAlone)->Unit(benchmark::kMicrosecond);

// Finding the counter bid of a new buy among `range(0)` resting sells that
// all ask more than it offers (none fits): the cost of matching in a full
// book, beside the same lookup in an empty one (range 0).
void MatchInAFullBook(benchmark::State& state) {
  Running m(true);
  common::fenwox::Bid sell;
  sell.Type = common::fenwox::BidType::SELL;
  sell.State = common::fenwox::BidState::PLACED;
  sell.Article = common::fenwox::ArticleId("bench");
  sell.Price = *common::money::ParseMoney("BTC 1");
  sell.Fee = common::money::Money{0, sell.Price.Currency};
  sell.Participant = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT";
  sell.Created = m.market->now();
  sell.Expires = base::Time::utc(sell.Created.instant + std::chrono::hours(1));
  (void)m.store->inTransaction([&](StoreSession& s) -> base::Result<void> {
    for (int64_t i = 0; i < state.range(0); ++i) (void)s.InsertBid(sell);
    return base::ok();
  });
  common::fenwox::Bid buy = sell;
  buy.Type = common::fenwox::BidType::BUY;
  buy.Price = *common::money::ParseMoney("mBTC 1");
  buy.Participant = "1CounterpartyXXXXXXXXXXXXXXXUWLpVr";
  for (auto _ : state) {
    (void)m.store->inTransaction([&](StoreSession& s) -> base::Result<void> {
      auto found = s.OldestMatch(buy, buy.Created);
      if (!found || *found) std::abort();
      return base::ok();
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MatchInAFullBook)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The options of this program for AcceptedBidsOfProcesses: -db, a PostgreSQL
// URI; -articles, how many articles the spread rounds post to.
std::string pgUri;
int articles = 16;

// Market processes serving one database, pinned to BENCH_CORES, with
// participants funded through the books directly.
struct Processes {
  Processes(const std::string& db, int count) {
    const char* cores = std::getenv("BENCH_CORES");
    key = *LoadOrCreateTrustedKey(dir / "trusted.wif");
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> argv{"taskset", "-c", cores ? cores : "0-3", FENWOX_MARKET_BINARY, "-listen",
                                    "127.0.0.1:0", "-db", db, "-keyfile", dir / "trusted.wif"};
      if (const char* n = std::getenv("BENCH_DB_CONNECTIONS"); n != nullptr && isPostgresUri(db)) {
        argv.insert(argv.end(), {"-db-connections", n});
      }
      if (!bench::have("taskset")) argv.erase(argv.begin(), argv.begin() + 3);
      procs.push_back(std::make_unique<fenwox::testing::Process>(argv));
      if (!procs.back()->waitFor("Listening on http://")) std::abort();
      std::string out = procs.back()->output();
      auto at = out.find("Listening on http://") + 20;
      std::string address = out.substr(at, out.find('/', at) - at);  // host:port
      ports.push_back(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
      urls.push_back("http://" + address + "/");
    }
    if (isPostgresUri(db)) {
      auto pg = std::move(*PgMarketStore::open(db, PgStoreOptions{2}));
      auto c = PgConnection::connect(db);
      if (c) server = bench::pgServerPid(**c);
      store = std::move(pg);
    } else {
      store = std::move(*SqliteMarketStore::open(db));
    }
    market = std::make_unique<Market>(*store, key, MarketOptions{});
  }
  fenwox::testing::TempDir dir{"market-procs"};
  KeyPairPtr key;
  std::vector<std::unique_ptr<fenwox::testing::Process>> procs;
  std::vector<uint16_t> ports;
  std::vector<std::string> urls;
  std::unique_ptr<MarketStore> store;
  std::unique_ptr<Market> market;
  std::optional<pid_t> server;  // the PostgreSQL postmaster, when it runs here

  // CPU seconds used so far by the market processes, and by the server.
  double marketCpu() const {
    double s = 0;
    for (const auto& p : procs) s += bench::cpuSeconds(p->pid());
    return s;
  }
  double serverCpu() const { return server ? bench::serverCpuSeconds(*server) : 0; }
};

// What one round measured: accepted bids per second, and the cores the
// markets and the database server kept busy meanwhile.
struct RoundRate {
  double bids;
  double marketCores;
  double serverCores;
};

// One round: every participant posts `perThread` pre-signed bids to its
// process (participant t to process t % count), pipelined two deep, its bid
// i to article (t + i) % `books`; the accepted bids per second, or none
// when one was refused.
std::optional<RoundRate> bidRound(Processes& m, std::vector<std::unique_ptr<Participant>>& ps, int perThread,
                                  int books) {
  const size_t n = ps.size();
  std::vector<std::vector<std::string>> forms(n);
  std::vector<std::thread> signers;
  for (size_t t = 0; t < n; ++t) {
    signers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        std::string article = fmt::format("bench-{}", (static_cast<int>(t) + i) % books);
        forms[t].push_back(ps[t]->bidForm("BUY", article, "uBTC 1", ps[t]->nonce()));
      }
    });
  }
  for (auto& s : signers) s.join();
  std::atomic<int> accepted{0};
  const double marketCpu = m.marketCpu(), serverCpu = m.serverCpu();
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> posters;
  for (size_t t = 0; t < n; ++t) {
    posters.emplace_back([&, t] {
      bench::PipelinedPoster poster(m.ports[t % m.ports.size()], "/bid");
      for (int status : poster.postAll(forms[t], 2)) accepted += status == 303;
    });
  }
  for (auto& p : posters) p.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (accepted.load() != static_cast<int>(n) * perThread) return std::nullopt;
  return RoundRate{accepted.load() / seconds, (m.marketCpu() - marketCpu) / seconds,
                   (m.serverCpu() - serverCpu) / seconds};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void AcceptedBidsOfProcesses(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int books = static_cast<int>(state.range(1));
  constexpr int kThreads = 16, kPerThread = 150;
  std::string uri = pgUri;
  if (uri.empty()) {
    auto* server = fenwox::testing::PgTestServer::shared();
    if (server == nullptr) {
      state.SkipWithError(("no PostgreSQL server: " + fenwox::testing::PgTestServer::unavailable()).c_str());
      return;
    }
    uri = server->freshDatabase();
  }
  fenwox::testing::TempDir files{"market-sqlite"};
  Processes pg(uri, count), file(files / "market.db", 1);
  if (const char* cores = std::getenv("BENCH_PG_CORES"); cores != nullptr && pg.server) {
    if (!bench::pinServer(*pg.server, cores)) {
      state.SkipWithError("cannot pin the PostgreSQL server to BENCH_PG_CORES");
      return;
    }
  }
  std::vector<std::unique_ptr<Participant>> pgPs, filePs;
  for (int t = 0; t < kThreads; ++t) {
    pgPs.push_back(std::make_unique<Participant>(pg.urls[t % count]));
    filePs.push_back(std::make_unique<Participant>(file.urls[0]));
    const auto funds = *common::money::ParseMoney("BTC 1000");
    // Ids of their own: a database given with -db keeps the runs before.
    if (!pg.market->BookDeposit(pgPs.back()->address(), funds, "d-" + pgPs.back()->address())) std::abort();
    if (!file.market->BookDeposit(filePs.back()->address(), funds, "d-" + filePs.back()->address())) std::abort();
  }
  bench::PairedRatios ratios;
  std::vector<double> marketCores, serverCores, sqliteCores;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      auto ours = bidRound(pg, pgPs, kPerThread, books);
      auto base = bidRound(file, filePs, kPerThread, books);
      if (!ours || !base) {
        state.SkipWithError("a bid was refused");
        return;
      }
      ratios.add(ours->bids, base->bids);
      marketCores.push_back(ours->marketCores);
      serverCores.push_back(ours->serverCores);
      sqliteCores.push_back(base->marketCores);
    }
  }
  ratios.report(state, "pg_accepted_bids_per_s", "sqlite_one_process_bids_per_s");
  state.counters["pg_markets_cores"] = median(marketCores);
  if (pg.server) state.counters["pg_server_cores"] = median(serverCores);
  state.counters["sqlite_market_cores"] = median(sqliteCores);
}

}  // namespace
}  // namespace fenwox::market

// Takes this program's own option (-db URI) before the benchmark library's.
int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-db" || a == "--db") && i + 1 < argc) {
      fenwox::market::pgUri = argv[++i];
    } else if (a.starts_with("-db=") || a.starts_with("--db=")) {
      fenwox::market::pgUri = a.substr(a.find('=') + 1);
    } else {
      rest.push_back(argv[i]);
    }
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    std::string a = rest[i];
    if ((a == "-articles" || a == "--articles") && i + 1 < rest.size()) {
      fenwox::market::articles = std::atoi(rest[i + 1]);
      rest.erase(rest.begin() + static_cast<long>(i), rest.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (fenwox::market::articles < 1) {
    std::fprintf(stderr, "-articles must be at least 1\n");
    return 1;
  }
  // Arguments: how many market processes serve the PostgreSQL database, and
  // over how many articles the bids go (one book, and the -articles spread).
  auto* processes = benchmark::RegisterBenchmark("AcceptedBidsOfProcesses", fenwox::market::AcceptedBidsOfProcesses)
                        ->ArgNames({"processes", "articles"})
                        ->Iterations(1)
                        ->Unit(benchmark::kSecond)
                        ->UseRealTime();
  for (int count : {1, 2, 4}) {
    processes->Args({count, 1});
    if (fenwox::market::articles > 1) processes->Args({count, fenwox::market::articles});
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fenwox::testing::PgTestServer::stopShared();
  return 0;
}
