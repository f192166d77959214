// A trading network of many nodes on this machine (node_fleet.h): one
// market, S seller nodes with example workers, B buyer nodes; all buyers buy
// at once, each a fixed number of buys one after the other (1 KiB of work,
// gzip by the example worker, at a price given with the buy). Not part of CI.
//
//   build/release/network/network_bench [-configs 1x1,8x16,32x64,64x128,128x256]
//       [-buys 4] [-work-bytes 1024] [-workers-per-seller 0] [-ports 20000-32767]
//       [-market-args "..."] [-markets 1] [-db sqlite]
//   build/release/network/network_bench -netns [-delay-ms 20] [-trades 7] [-configs 8x16] ...
//
// -configs names the configurations SxB to run, each on a network of its
// own; -workers-per-seller 0 gives each seller ceil(B/S) workers, so that
// every buyer can be served at once; -market-args is passed to every market
// process (a new market's options); -db postgres puts the books into a
// PostgreSQL database (a server of the benchmark's own, as the tests start
// it: testing/pg_server.h; a fresh database per configuration) shared by
// -markets processes, which the nodes reach through nginx (-markets above 1
// needs it; not with -netns). Ports for
// the markets and nodes come from -ports, below the kernel's ephemeral
// range (32768-60999 here), each checked free. 384 nodes and 256 workers
// need about 1,300 descriptors in this process and well under the machine's
// 15 cores once started; the market holds a connection per busy node.
//
// -netns runs every market and node in a network namespace of its own,
// whose packets are delayed by -delay-ms each way (delayed_network.h: as
// root, with vde2's vde_switch and wirefilter), and first measures the
// trade line: `-trades` trades of 1 KiB one after the other between one
// seller and one buyer (a 1x1 network, its table line printed too), the
// median from the buy's request to its answer (trade_s) against the
// trade's floor measured in the same run inside the market's host, over
// its loopback (support/trade_floor.h, with the market requests a trade
// made, floor_s), and the round trip of a request from the buyer's host to
// the market's (rtt_s); (trade_s - floor_s) / rtt_s is what the trade
// costs in round trips of the delayed network, the target being at most 10
// (printed below the table). Then the configurations, 8x16 unless -configs
// names others. Everything it sets up is removed at the end, also on a
// failure or an interrupt (SIGINT, SIGTERM, SIGHUP:
// support/interrupt_cleanup.h).
//
// One table line per configuration: start-up seconds, trades/s, latency of
// a buy (from the request to the result read) p50/p95/max, market requests
// per trade (the markets' /metrics request counters before and after the
// buying, so what the market answered while the buyers bought),
// market CPU per trade (/proc/<pid>/stat, summed over the market
// processes), with -db postgres also the CPU per trade of the database
// server (its processes together) and of nginx, failed buys, and whether
// the books balance (books.h); with -db postgres a line below gives the
// database's transactions per trade, committed and rolled back, counted
// until the books settled. Every result is checked byte for byte against
// the example worker's gzip of its work. Then the checks, PASS, FAIL or
// SKIP (a configuration they need did not run):
//   with -netns: (trade_s - floor_s) / rtt_s <= 10
//   latency p50 at 64x128 <= 2 x that at 1x1
//   trades/s >= 0.8 x linear in the buyers, from the smallest configuration
//   no failed trade at 128x256
//   every configuration's results exact and books balanced
// Exit status 1 on any FAIL, 2 on a usage error.
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "books.h"
#include "delayed_network.h"
#include "market/pg.h"
#include "net/client.h"
#include "node_fleet.h"
#include "support/interrupt_cleanup.h"
#include "support/process_cpu.h"
#include "support/trade_floor.h"
#include "testing/pg_server.h"
#include "trade_network.h"

namespace fenwox::bench::network {
namespace {

using Clock = std::chrono::steady_clock;

struct Config {
  int sellers = 1, buyers = 1;
  std::string name() const { return fmt::format("{}x{}", sellers, buyers); }
};

struct Options {
  std::vector<Config> configs;
  int64_t buys = 4, workBytes = 1024, workersPerSeller = 0, markets = 1;
  std::string ports = "20000-32767";
  std::vector<std::string> marketArgs;
  // The database server of -db postgres (nullptr: SQLite books).
  fenwox::testing::PgTestServer* pg = nullptr;
  bool netns = false;
  int64_t delayMs = 20, trades = 7;
};

// What one configuration gave.
struct Figures {
  Config config;
  bool ran = false;  // false: the network could not be set up (`error`)
  std::string error;
  double startSeconds = 0, tradesPerSecond = 0, p50 = 0, p95 = 0, max = 0;
  double requestsPerTrade = 0, cpuMsPerTrade = 0;
  double dbCpuMsPerTrade = -1, proxyCpuMsPerTrade = -1;  // -1: none ran
  // With -db postgres: the database's transactions per trade, committed and
  // rolled back (serialization failures, which the market runs again).
  double dbCommitsPerTrade = -1, dbRollbacksPerTrade = -1;
  int trades = 0, failures = 0, wrongResults = 0;
  std::vector<std::string> bookProblems;
};

// The trade line of -netns: seconds of a trade (the median), of its floor
// and of a round trip of the delayed network.
struct TradeLine {
  bool ran = false;
  std::string error;
  double tradeSeconds = 0, floorSeconds = 0, rttSeconds = 0, roundTrips = 0;
  double roundTripsOverFloor() const { return rttSeconds > 0 ? (tradeSeconds - floorSeconds) / rttSeconds : 0; }
};

// The example worker's result for `work`: its gzip stream with zlib's
// default level, window 15 + gzip header, memory level 8 (no name, no time:
// the same bytes every time).
std::string workerGzip(const std::string& work) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, work.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(work.data()));
  z.avail_in = static_cast<uInt>(work.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string readBody(net::ClientResult& r) {
  if (!r.hasResponse()) return "";
  auto b = base::readAll(*r->body, 64 << 20);
  return b ? std::move(*b) : std::string();
}

// One buy at the node on `port`: the work posted to /buy/gzip with a
// price, the 303's result fetched. The result's bytes, or nullopt with the
// reason in `why`.
std::optional<std::string> buy(net::Client& client, uint16_t port, const std::string& work, std::string& why) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto req = net::makeRequest("POST", base + "/buy/gzip?price=BTC+0.002", net::RequestBody(work));
  req->header.set("Content-Type", "application/octet-stream");
  auto posted = client.Do(std::move(*req));
  std::string answer = readBody(posted);
  if (!posted.hasResponse() || posted->status != 303) {
    why = posted.hasResponse() ? fmt::format("{}: {}", posted->statusText, answer.substr(0, 200))
                               : posted.err().message();
    return std::nullopt;
  }
  std::string location = posted->header.get("Location");
  auto result = client.get(location.starts_with("/") ? base + location : location);
  std::string bytes = readBody(result);
  if (!result || result->status != 200) {
    why = result.hasResponse() ? "result: " + result->statusText : "result: " + result.err().message();
    return std::nullopt;
  }
  return bytes;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The request counters of every market process, summed.
double scrapeRequests(NodeFleet& fleet) {
  double sum = 0;
  for (size_t m = 0; m < fleet.marketCount(); ++m) {
    auto inside = fleet.enterMarket(m);
    auto [status, text] = tests::trade::curl({tests::trade::url(fleet.market(m).port(), "/metrics")});
    double n = status == 0 ? marketRequests(text) : -1;
    // A market makes its request counters on its first answers: before any
    // (nodes that have not reached it yet, over a delay) it has none.
    if (n < 0 && status == 0 && text.find("# TYPE ") != std::string::npos) n = 0;
    if (n < 0) throw std::runtime_error("no request counters on /metrics: " + text.substr(0, 300));
    sum += n;
  }
  return sum;
}

// The CPU time of every market process, summed.
double marketCpuSeconds(NodeFleet& fleet) {
  double sum = 0;
  for (size_t m = 0; m < fleet.marketCount(); ++m) sum += cpuSeconds(fleet.market(m).process().pid());
  return sum;
}

// The CPU time of `pid` and its children (running and ended): a database
// server, whose connections are served by processes of their own.
double treeCpuSeconds(pid_t pid) {
  auto fields = [](const std::string& path) {
    std::ifstream in(path);
    std::string stat;
    std::vector<std::string> out;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) return out;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));  // from field 3 on
    for (std::string f; rest >> f;) out.push_back(f);
    return out;
  };
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto own = fields("/proc/" + std::to_string(pid) + "/stat");
  if (own.size() < 15) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
  // utime, stime, cutime, cstime are fields 14 to 17.
  double sum = (std::stod(own[11]) + std::stod(own[12]) + std::stod(own[13]) + std::stod(own[14])) / tick;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto f = fields(e.path().string() + "/stat");
    if (f.size() >= 13 && std::stol(f[1]) == pid) sum += (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  return sum;
}

// The transactions database `uri` committed and rolled back so far
// (pg_stat_database: a backend reports its counts once it is idle, within
// about a second).
std::pair<double, double> dbTransactions(const std::string& uri) {
  auto c = market::PgConnection::connect(uri);
  if (!c) throw std::runtime_error("cannot reach the database: " + c.error().message());
  auto r = (*c)->exec("SELECT xact_commit, xact_rollback FROM pg_stat_database WHERE datname = current_database()");
  if (!r || r->rows() != 1) throw std::runtime_error("cannot read the database's statistics");
  return {static_cast<double>(r->int64(0, 0)), static_cast<double>(r->int64(0, 1))};
}

// The CPU time of the database server and of the proxy (-1 each without).
std::pair<double, double> backendCpuSeconds(NodeFleet& fleet, const Options& o) {
  return {o.pg ? treeCpuSeconds(o.pg->pid()) : -1, fleet.proxy() ? cpuSeconds(fleet.proxy()->process().pid()) : -1};
}

// Waits until the market has retired every transaction: nothing blocked on
// the nodes' accounts (the market books retirements in its sweeps, after
// the transactions' deadlines). The books as last read.
Books settledBooks(NodeFleet& fleet) {
  std::vector<std::string> addresses;
  for (auto* n : fleet.nodes()) addresses.push_back(n->account);
  Books books;
  for (auto end = Clock::now() + std::chrono::seconds(120);;) {
    books = Books{};
    auto inside = fleet.enterMarket();
    readAccounts(fleet.market().port(), addresses, books);
    if (books.seenBlocked == 0 || Clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  readRecords(fleet.market().database(), books);
  return books;
}

// The round trip of a request (GET nonce) on a kept-alive connection from
// the host of the first buyer to the market's host, the median of 9 after
// the one that opened the connection.
double marketRoundTrip(NodeFleet& fleet) {
  auto inside = fleet.enterBuyer(0);
  net::Client client(net::Transport::make(), std::chrono::seconds(10));
  const std::string nonce = fleet.marketURL() + "nonce";
  auto once = [&] {
    auto t0 = Clock::now();
    auto r = client.get(nonce);
    if (!r || r->status != 200 || !base::readAll(*r->body, 4096)) throw std::runtime_error("GET " + nonce + " failed");
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  once();
  std::vector<double> times;
  for (int i = 0; i < 9; ++i) times.push_back(once());
  return percentile(times, 0.5);
}

// One configuration with `buys` buys per buyer, over a delayed network with
// -netns; `whileUp` runs after the buys, before the network goes.
Figures runConfig(const Config& c, const Options& o, PortRange& ports, int64_t buys,
                  const std::function<void(NodeFleet&, const Figures&)>& whileUp = {}) {
  Figures f;
  f.config = c;
  FleetOptions fo;
  fo.sellers = c.sellers;
  fo.buyers = c.buyers;
  fo.workersPerSeller = o.workersPerSeller > 0 ? static_cast<int>(o.workersPerSeller)
                                               : (c.buyers + c.sellers - 1) / c.sellers;
  fo.mandateTrades = static_cast<int>(buys) * c.buyers + 10;
  fo.markets = static_cast<int>(o.markets);
  fo.marketArgs = o.marketArgs;
  std::unique_ptr<DelayedNetwork> network;  // outlives the fleet, whose hosts it has
  std::unique_ptr<NodeFleet> fleet;
  try {
    if (o.netns) {
      network = std::make_unique<DelayedNetwork>(static_cast<size_t>(o.markets + c.sellers + c.buyers),
                                                 static_cast<int>(o.delayMs));
      fo.network = network.get();
    }
    if (o.pg) fo.db = o.pg->freshDatabase();
    fleet = std::make_unique<NodeFleet>(fo, ports);
  } catch (const std::exception& e) {
    f.error = e.what();
    return f;
  }
  f.ran = true;
  f.startSeconds = fleet->startSeconds();

  // The works and their expected results, made before the clock starts.
  const size_t nb = fleet->buyers().size();
  std::vector<std::vector<std::string>> works(nb), expected(nb);
  for (size_t b = 0; b < nb; ++b) {
    for (int64_t k = 0; k < buys; ++k) {
      works[b].push_back(tests::trade::randomWork(static_cast<size_t>(o.workBytes), static_cast<unsigned>(b * 1000 + k + 1)));
      expected[b].push_back(workerGzip(works[b].back()));
    }
  }

  const double requestsBefore = scrapeRequests(*fleet);
  const double cpuBefore = marketCpuSeconds(*fleet);
  const auto [dbCpuBefore, proxyCpuBefore] = backendCpuSeconds(*fleet, o);
  const auto [commitsBefore, rollbacksBefore] = o.pg ? dbTransactions(fo.db) : std::pair<double, double>{};
  std::mutex mutex;
  std::vector<double> latencies;  // guarded by mutex, as the counts below
  std::latch go(static_cast<std::ptrdiff_t>(nb) + 1);
  std::vector<std::thread> threads;
  for (size_t b = 0; b < nb; ++b) {
    threads.emplace_back([&, b] {
      auto inside = fleet->enterBuyer(b);
      net::Client client(net::Transport::make(), std::chrono::seconds(300));
      const uint16_t port = fleet->buyers()[b].port;
      go.arrive_and_wait();
      for (size_t k = 0; k < works[b].size(); ++k) {
        std::string why;
        auto t0 = Clock::now();
        auto result = buy(client, port, works[b][k], why);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::lock_guard lock(mutex);
        if (!result) {
          ++f.failures;
          std::fprintf(stderr, "%s: buyer %zu, buy %zu failed: %s\n", c.name().c_str(), b, k, why.c_str());
        } else if (*result != expected[b][k]) {
          ++f.wrongResults;
          std::fprintf(stderr, "%s: buyer %zu, buy %zu: a result of %zu bytes that is not the worker's\n",
                       c.name().c_str(), b, k, result->size());
        } else {
          ++f.trades;
          latencies.push_back(s);
        }
      }
    });
  }
  go.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Less the scrapes before, which the counters after include.
  const double requests = scrapeRequests(*fleet) - requestsBefore - static_cast<double>(fleet->marketCount());
  const double cpu = marketCpuSeconds(*fleet) - cpuBefore;
  const auto [dbCpuAfter, proxyCpuAfter] = backendCpuSeconds(*fleet, o);

  f.tradesPerSecond = f.trades / seconds;
  f.p50 = percentile(latencies, 0.5);
  f.p95 = percentile(latencies, 0.95);
  f.max = percentile(latencies, 1.0);
  f.requestsPerTrade = f.trades > 0 ? requests / f.trades : 0;
  f.cpuMsPerTrade = f.trades > 0 ? cpu * 1000 / f.trades : 0;
  if (o.pg && f.trades > 0) f.dbCpuMsPerTrade = (dbCpuAfter - dbCpuBefore) * 1000 / f.trades;
  if (fleet->proxy() && f.trades > 0) f.proxyCpuMsPerTrade = (proxyCpuAfter - proxyCpuBefore) * 1000 / f.trades;
  if (whileUp) whileUp(*fleet, f);
  try {
    Books books = settledBooks(*fleet);
    f.bookProblems = booksProblems(books, {{0, fleet->fundsEach() * static_cast<int64_t>(nb)}});
    // Read once the books settled, so counting the sweeps' retirements too.
    if (o.pg && f.trades > 0) {
      const auto [commits, rollbacks] = dbTransactions(fo.db);
      f.dbCommitsPerTrade = (commits - commitsBefore) / f.trades;
      f.dbRollbacksPerTrade = (rollbacks - rollbacksBefore) / f.trades;
    }
  } catch (const std::exception& e) {
    f.bookProblems.push_back(e.what());
  }
  return f;
}

void printLine(const Figures& f);

// The trade line of -netns on a 1x1 network of its own, whose table line
// is printed and kept in `all` for the checks.
TradeLine runTradeLine(const Options& o, PortRange& ports, std::vector<Figures>& all) {
  TradeLine t;
  all.push_back(runConfig({1, 1}, o, ports, o.trades, [&](NodeFleet& fleet, const Figures& got) {
    if (got.trades == 0) {
      t.error = "no trade succeeded";
      return;
    }
    try {
      t.rttSeconds = marketRoundTrip(fleet);
      auto inside = fleet.enterMarket();
      TradeFloor floor = TradeFloor::measure(fleet.market().baseURL(), got.requestsPerTrade);
      t.floorSeconds = floor.seconds();
      t.roundTrips = got.requestsPerTrade;
      t.tradeSeconds = got.p50;
      t.ran = true;
    } catch (const std::exception& e) {
      t.error = e.what();
    }
  }));
  printLine(all.back());
  if (!all.back().ran) t.error = all.back().error;
  return t;
}

void printTradeLine(const TradeLine& t, const Options& o) {
  if (!t.ran) {
    std::printf("trade line: not measured: %s\n", t.error.c_str());
    return;
  }
  std::printf("1 KiB trade over %lld ms each way, median of %lld: trade_s %.3f floor_s %.4f rtt_s %.4f "
              "(trade_s - floor_s) / rtt_s %.1f (floor with %.1f market requests)\n",
              static_cast<long long>(o.delayMs), static_cast<long long>(o.trades), t.tradeSeconds, t.floorSeconds,
              t.rttSeconds, t.roundTripsOverFloor(), t.roundTrips);
  std::fflush(stdout);
}

void printLine(const Figures& f) {
  if (!f.ran) {
    std::printf("%-9s could not be set up: %s\n", f.config.name().c_str(), f.error.c_str());
    return;
  }
  auto ms = [](double v) { return v < 0 ? std::string("-") : fmt::format("{:.2f}", v); };
  std::printf("%-9s %8.1f %9.2f %7.3f %7.3f %7.3f %9.1f %9.2f %9s %9s %6d %6d %s\n", f.config.name().c_str(),
              f.startSeconds, f.tradesPerSecond, f.p50, f.p95, f.max, f.requestsPerTrade, f.cpuMsPerTrade,
              ms(f.dbCpuMsPerTrade).c_str(), ms(f.proxyCpuMsPerTrade).c_str(), f.trades, f.failures + f.wrongResults,
              f.bookProblems.empty() ? "balanced" : "WRONG");
  if (f.dbCommitsPerTrade >= 0) {
    std::printf("          database: %.1f transactions committed and %.2f rolled back per trade\n", f.dbCommitsPerTrade,
                f.dbRollbacksPerTrade);
  }
  for (const auto& p : f.bookProblems) std::printf("          books: %s\n", p.c_str());
  std::fflush(stdout);
}

// Prints one check; false when it failed.
bool check(const std::string& what, std::optional<bool> pass, const std::string& detail) {
  std::printf("%-4s %s (%s)\n", !pass ? "SKIP" : *pass ? "PASS" : "FAIL", what.c_str(), detail.c_str());
  return pass.value_or(true);
}

bool checks(const std::vector<Figures>& all, const std::optional<TradeLine>& trade) {
  auto find = [&](int s, int b) -> const Figures* {
    for (const auto& f : all) {
      if (f.config.sellers == s && f.config.buyers == b && f.ran) return &f;
    }
    return nullptr;
  };
  bool ok = true;
  if (trade) {
    ok &= check("(trade_s - floor_s) / rtt_s <= 10 over the delayed network", trade->ran && trade->roundTripsOverFloor() <= 10,
                trade->ran ? fmt::format("{:.1f} round trips of {:.4f} s", trade->roundTripsOverFloor(), trade->rttSeconds)
                           : "not measured");
  }
  const Figures *one = find(1, 1), *mid = find(64, 128), *top = find(128, 256);
  if (one && mid) {
    ok &= check("latency p50 at 64x128 <= 2 x that at 1x1", mid->p50 <= 2 * one->p50,
                fmt::format("{:.3f} s against {:.3f} s", mid->p50, one->p50));
  } else {
    check("latency p50 at 64x128 <= 2 x that at 1x1", std::nullopt, "needs both configurations");
  }
  std::vector<const Figures*> ran;
  for (const auto& f : all) {
    if (f.ran) ran.push_back(&f);
  }
  std::sort(ran.begin(), ran.end(), [](auto* a, auto* b) { return a->config.buyers < b->config.buyers; });
  for (size_t i = 1; i < ran.size(); ++i) {
    const Figures &base = *ran.front(), &f = *ran[i];
    double linear = base.tradesPerSecond * f.config.buyers / base.config.buyers;
    ok &= check(fmt::format("trades/s at {} >= 0.8 x linear from {}", f.config.name(), base.config.name()),
                f.tradesPerSecond >= 0.8 * linear,
                fmt::format("{:.2f} against {:.2f} linear, {:.2f} of it", f.tradesPerSecond, linear,
                            linear > 0 ? f.tradesPerSecond / linear : 0));
  }
  if (ran.size() < 2) check("trades/s >= 0.8 x linear in the buyers", std::nullopt, "needs two configurations");
  if (top) {
    ok &= check("no failed trade at 128x256", top->failures + top->wrongResults == 0,
                fmt::format("{} failed, {} wrong results", top->failures, top->wrongResults));
  } else {
    check("no failed trade at 128x256", std::nullopt, "did not run");
  }
  for (const auto& f : all) {
    ok &= check(fmt::format("{}: set up, results exact, books balanced", f.config.name()),
                f.ran && f.failures + f.wrongResults == 0 && f.bookProblems.empty(),
                !f.ran ? "not set up"
                       : fmt::format("{} failed, {} wrong, {} book problems", f.failures, f.wrongResults,
                                     f.bookProblems.size()));
  }
  return ok;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool parseConfigs(const std::string& text, std::vector<Config>& out) {
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    Config c;
    if (std::sscanf(item.c_str(), "%dx%d", &c.sellers, &c.buyers) != 2 || c.sellers < 1 || c.buyers < 1) return false;
    out.push_back(c);
  }
  return !out.empty();
}

}  // namespace
}  // namespace fenwox::bench::network

int main(int argc, char** argv) {
  using namespace fenwox::bench::network;
  Options o;
  std::string configs, marketArgs, db = "sqlite";
  fenwox::base::FlagSet flags("network_bench", fenwox::base::ErrorHandling::ExitOnError);
  flags.stringVar(&configs, "configs", "",
                  "Configurations SxB (sellers x buyers) to run (empty: 1x1,8x16,32x64,64x128,128x256; with -netns 8x16).");
  flags.intVar(&o.buys, "buys", 4, "Buys of each buyer, one after the other.");
  flags.intVar(&o.workBytes, "work-bytes", 1024, "Size of each buy's work.");
  flags.intVar(&o.workersPerSeller, "workers-per-seller", 0, "Example workers per seller (0: enough for every buyer at once).");
  flags.stringVar(&o.ports, "ports", o.ports, "Range FIRST-LAST of the ports handed to the markets and nodes.");
  flags.stringVar(&marketArgs, "market-args", "", "Further options of every market process, separated by blanks.");
  flags.intVar(&o.markets, "markets", 1, "Market processes over shared books (above 1: needs -db postgres).");
  flags.stringVar(&db, "db", db,
                  "The market's books: sqlite (a file of one process) or postgres (a database of a server the "
                  "benchmark starts, shared by -markets processes behind nginx).");
  flags.boolVar(&o.netns, "netns", false,
                "Run every market and node in a network namespace of its own, over a delayed network (root, vde2).");
  flags.intVar(&o.delayMs, "delay-ms", 20, "With -netns: the delay of every packet, each way, in milliseconds.");
  flags.intVar(&o.trades, "trades", 7, "With -netns: trades of 1 KiB of the trade line, one after the other.");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)flags.parse(args);
  o.marketArgs = words(marketArgs);
  if (configs.empty()) configs = o.netns ? "8x16" : "1x1,8x16,32x64,64x128,128x256";
  if (!parseConfigs(configs, o.configs) || o.buys < 1 || o.workBytes < 1 || o.workersPerSeller < 0 || o.markets < 1 ||
      o.delayMs < 0 || o.delayMs > 10000 || o.trades < 1 || (db != "sqlite" && db != "postgres") ||
      (db == "sqlite" && o.markets > 1) || (db == "postgres" && o.netns)) {
    std::fprintf(stderr, "network_bench: invalid options\n%s", flags.usageText().c_str());
    return 2;
  }
  // From here on an interrupt stops the children and removes the scratch folders.
  fenwox::bench::InterruptCleanup interrupts;
  try {
    fenwox::bench::PortRange ports = fenwox::bench::PortRange::parse(o.ports);
    std::unique_ptr<fenwox::testing::PgTestServer> pg;  // outlives every configuration's markets
    if (db == "postgres") {
      std::string whyNot;
      pg = fenwox::testing::PgTestServer::startPrivate(whyNot);
      if (!pg) throw std::runtime_error("no PostgreSQL server: " + whyNot);
      o.pg = pg.get();
    }
    std::printf("%d buys of %lld bytes per buyer; market %s", static_cast<int>(o.buys),
                static_cast<long long>(o.workBytes), marketArgs.empty() ? "as is" : marketArgs.c_str());
    if (pg) {
      std::printf("; %lld market processes on one PostgreSQL database behind nginx", static_cast<long long>(o.markets));
    } else {
      std::printf("; SQLite books");
    }
    if (o.netns) {
      std::printf("; every node in a namespace of its own, %lld ms each way", static_cast<long long>(o.delayMs));
    }
    std::printf("\n%-9s %8s %9s %7s %7s %7s %9s %9s %9s %9s %6s %6s %s\n", "SxB", "start_s", "trades/s", "p50_s",
                "p95_s", "max_s", "req/trade", "cpu_ms/tr", "db_ms/tr", "ngx_ms/tr", "trades", "failed", "books");
    std::vector<Figures> all;
    std::optional<TradeLine> trade;
    if (o.netns) trade = runTradeLine(o, ports, all);
    for (const auto& c : o.configs) {
      all.push_back(runConfig(c, o, ports, o.buys));
      printLine(all.back());
    }
    if (trade) printTradeLine(*trade, o);
    return checks(all, trade) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "network_bench: %s\n", e.what());
    return 1;
  }
}
