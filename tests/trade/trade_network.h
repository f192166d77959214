// A small trading network of real processes on 127.0.0.1, for the remote
// trade's process tests and benchmark: fenwox-market with its books in a
// scratch folder, seller nodes with external ports and a buyer node (more
// buyers on request), each node with its own -datadir, all trusting the
// market's account. Every buyer's account is funded with BTC 1 through the
// market's deposit command. Requests go through curl, as a user's would.
// On request the books are a PostgreSQL database shared by several market
// processes (one trusted key file), which the nodes and the network's own
// requests reach through nginx (testing::NginxProxy).
// Its parts serve larger networks too (bench/network): MarketProcess, the
// market service's process over a scratch folder, and startNodeProcess,
// which starts a node on given ports without waiting for it.
//
// Set-up failures throw std::runtime_error with the processes' output, so
// that a test or benchmark can report them; everything is stopped (killed)
// when the network is destroyed. Not thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fenwox/account.h"
#include "common/money/money.h"
#include "testing/nginx_proxy.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fenwox::tests::trade {

inline std::string url(uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The value after `prefix` on the first output line that has it.
inline std::string lineValue(const std::string& output, const std::string& prefix) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(prefix + "(\\S+)"))) return "";
  return m[1];
}

// curl with the given arguments (at most 300 s); its exit status and output.
inline std::pair<int, std::string> curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "300"};
  argv.insert(argv.end(), args.begin(), args.end());
  return fenwox::testing::run(argv, std::chrono::seconds(310));
}

// Pseudo-random work that compresses somewhat: letters, every seventh byte random.
inline std::string randomWork(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
  return s;
}

// A money text's amount in the currency's smallest unit ("BTC 0.001").
inline int64_t moneyAmount(const std::string& text) {
  auto m = common::money::ParseMoney(text);
  if (!m) throw std::runtime_error("not money: " + text);
  return m->Amount;
}

// Waits until `booked()` holds, checking every 200 ms for at most `limit`:
// the market books retirements in its own sweeps, which nothing announces.
inline bool eventuallyBooked(const std::function<bool()>& booked, std::chrono::seconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; !booked();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

struct NodeProcess {
  std::unique_ptr<fenwox::testing::Process> process;
  uint16_t port = 0;  // the internal port (UI, workers, buys)
  std::string account;
};

// The market's view of an account, read from the market (or proxy) on
// 127.0.0.1:`port`. Throws std::runtime_error when that fails.
inline common::fenwox::ParticipantAccount readAccount(uint16_t port, const std::string& address) {
  auto [status, out] = curl({"-H", "Accept: application/json", url(port, "/account/" + address)});
  common::fenwox::ParticipantAccount a;
  if (status != 0 || !a.UnmarshalJSON(out)) throw std::runtime_error("reading the account failed:\n" + out);
  return a;
}

// The market service's process (fenwox-market) on 127.0.0.1:`port`, its
// books (market.db, or the PostgreSQL database `db` when given) and trusted
// key (trusted.wif) in `dir`, with the fee kFee and `extraArgs` after the
// usual options. Set-up failures throw std::runtime_error with the
// process's output; the process is killed when the object goes. Not
// thread-safe, except deposit and account, which start their own processes
// and may run from several threads at once.
class MarketProcess {
 public:
  static constexpr const char* kFee = "BTC 0.0001";

  MarketProcess(std::string dir, uint16_t port, std::vector<std::string> extraArgs = {}, std::string db = "")
      : dir_(std::move(dir)), port_(port), extraArgs_(std::move(extraArgs)), db_(std::move(db)) {
    start();
    trusted_ = lineValue(process_->output(), "Trusted account: ");
  }

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/": what nodes take as -fenwoxurl.
  std::string baseURL() const { return url(port_, "/"); }
  const std::string& trustedAccount() const { return trusted_; }
  // The SQLite books' file (unused with a PostgreSQL database).
  std::string dbPath() const { return dir_ + "/market.db"; }
  // What the market takes as -db: the PostgreSQL URI, or dbPath().
  std::string database() const { return db_.empty() ? dbPath() : db_; }
  fenwox::testing::Process& process() { return *process_; }

  // Stops the market (SIGTERM), waits `down`, and starts it again on the
  // same database and port.
  void restart(std::chrono::seconds down) {
    process_->signal(SIGTERM);
    (void)process_->wait(std::chrono::seconds(30));
    std::this_thread::sleep_for(down);
    start();
  }

  // Books `amount` for `account` with the market's deposit command.
  void deposit(const std::string& account, const std::string& amount, const std::string& id) const {
    auto [status, out] = fenwox::testing::run({FENWOX_MARKET_BIN, "-db", database(), "-keyfile", dir_ + "/trusted.wif",
                                               "deposit", account, amount, id});
    if (status != 0) throw std::runtime_error("the deposit failed:\n" + out);
  }

  // The market's view of an account.
  common::fenwox::ParticipantAccount account(const std::string& address) const { return readAccount(port_, address); }

 private:
  void start() {
    std::vector<std::string> argv = {FENWOX_MARKET_BIN, "-listen", "127.0.0.1:" + std::to_string(port_), "-db",
                                     database(), "-keyfile", dir_ + "/trusted.wif", "-fee", kFee};
    argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
    process_ = std::make_unique<fenwox::testing::Process>(argv);
    if (!process_->waitFor("Listening on")) {
      throw std::runtime_error("the market did not start:\n" + process_->output());
    }
  }

  std::string dir_;
  uint16_t port_;
  std::vector<std::string> extraArgs_;
  std::string db_;
  std::unique_ptr<fenwox::testing::Process> process_;
  std::string trusted_;
};

// What a node is started with: its data folder (also its HOME, where it
// keeps its key), its internal port and, for a seller, its external port
// (0: none), the market it trusts, and further options.
struct NodeSpec {
  std::string datadir;
  uint16_t intport = 0;
  uint16_t extport = 0;
  std::string marketURL, trustedAccount;
  std::vector<std::string> args;
};

// Starts a node as `spec` says and returns at once: the node has not read
// its options yet, let alone listened (wait for its log line "Limiting to ",
// then for its port).
inline NodeProcess startNodeProcess(const NodeSpec& spec, const std::string& home) {
  NodeProcess n;
  n.port = spec.intport;
  std::vector<std::string> argv = {FENWOX_NODE_BIN, "-datadir",   spec.datadir,        "-intport",
                                   std::to_string(spec.intport), "-fenwoxurl", spec.marketURL, "-trusted-account",
                                   spec.trustedAccount};
  if (spec.extport != 0) argv.insert(argv.end(), {"-extport", std::to_string(spec.extport), "-extaddr", "127.0.0.1"});
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  n.process = std::make_unique<fenwox::testing::Process>(argv, std::vector<std::string>{"HOME=" + home});
  return n;
}

// Grants a mandate through the UI form of the node on internal port
// `port`, valid for `validMinutes`; `price` is form-escaped. Throws
// std::runtime_error when the node refuses it.
inline void grantMandateAt(uint16_t port, const std::string& type, const std::string& article,
                           const std::string& price, int trades, int validMinutes = 10) {
  auto [status, out] = curl({"-o", "/dev/null", "-w", "%{http_code}", "--data",
                             "action=permit&type=" + type + "&articleid=" + article + "&price=" + price +
                                 "&tradesleft=" + std::to_string(trades) +
                                 "&usetradesleft=on&validminutes=" + std::to_string(validMinutes),
                             url(port, "/")});
  if (status != 0 || out != "303") throw std::runtime_error("granting the mandate failed:\n" + out);
}

// The command line of an example worker (gzip of the work) that registers
// as `id` for `article` with the node on internal port `nodePort`, on a
// port it picks; it logs "Registered with" once the node took it.
inline std::vector<std::string> exampleWorkerArgv(uint16_t nodePort, const std::string& article, const std::string& id) {
  return {FENWOX_WORKER_BIN, "-node", url(nodePort, "/"), "-port", "0", "-article", article, "-id", id};
}

struct TradeNetworkOptions {
  int sellers = 1;
  // Further options of fenwox-market and of every node.
  std::vector<std::string> marketArgs, nodeArgs;
  // The books: a PostgreSQL database's URI, shared by every market process
  // (empty: an SQLite file of the one market).
  std::string db = "";
  // Market processes (more than one needs `db`); with more than one, or
  // with `proxy`, the nodes and the network reach them through nginx.
  int markets = 1;
  bool proxy = false;
};

class TradeNetwork {
 public:
  static constexpr const char* kFee = MarketProcess::kFee;

  explicit TradeNetwork(TradeNetworkOptions options = {})
      : options_(std::move(options)), dir_("trade-network"),
        market_(dir_.path(), fenwox::testing::freePort(), options_.marketArgs, options_.db) {
    if (options_.markets > 1 && options_.db.empty()) fail("several market processes need a shared database", "");
    // One after the other: the first created the key file the others load.
    for (int i = 1; i < options_.markets; ++i) {
      extraMarkets_.push_back(
          std::make_unique<MarketProcess>(dir_.path(), fenwox::testing::freePort(), options_.marketArgs, options_.db));
    }
    if (options_.markets > 1 || options_.proxy) {
      fenwox::testing::NginxOptions proxy;
      for (size_t m = 0; m < marketCount(); ++m) proxy.upstreams.push_back(market(m).port());
      proxy_ = std::make_unique<fenwox::testing::NginxProxy>(std::move(proxy));
    }
    for (int i = 0; i < options_.sellers; ++i) {
      sellers_.push_back(startNode(i == 0 ? "seller" : "seller" + std::to_string(i + 1), true));
    }
    buyer_ = startNode("buyer", false);
    deposit(buyer_.account, "BTC 1", "deposit-1");
  }

  // The usual network of the tests: its seller sells "gzip" with the
  // example worker under a sell mandate of 10 trades at BTC 0.001.
  static std::unique_ptr<TradeNetwork> sellingGzip() {
    auto network = std::make_unique<TradeNetwork>();
    network->startExampleWorker();
    network->grantMandate(network->seller(), "SELL", "gzip", "BTC+0.001", 10);
    return network;
  }

  // The first seller, or the seller `index` (from 0).
  NodeProcess& seller(size_t index = 0) { return sellers_.at(index); }
  size_t sellerCount() const { return sellers_.size(); }
  NodeProcess& buyer() { return buyer_; }
  const std::string& dir() const { return dir_.path(); }

  // Stops the market (SIGTERM), waits `down`, and starts it again on the
  // same database and port.
  void restartMarket(std::chrono::seconds down) { market_.restart(down); }

  // Starts an example worker for `article` at the seller `sellerIndex`.
  void startExampleWorker(const std::string& article = "gzip", size_t sellerIndex = 0) {
    auto worker = std::make_unique<fenwox::testing::Process>(
        exampleWorkerArgv(seller(sellerIndex).port, article, "example-" + std::to_string(workers_.size())));
    if (!worker->waitFor("Registered with")) fail("the worker did not register", worker->output());
    workers_.push_back(std::move(worker));
  }

  // Registers a worker program listening at `pushURL` with the seller
  // `sellerIndex`.
  void registerWorker(const std::string& id, const std::string& article, const std::string& pushURL,
                      size_t sellerIndex = 0) {
    auto [status, out] = curl({"-o", "/dev/null", "-w", "%{http_code}", "--data",
                               "id=" + id + "&article=" + article + "&pushurl=" + pushURL,
                               url(seller(sellerIndex).port, "/registerworker")});
    if (status != 0 || out != "200") fail("registering the worker failed", out);
  }

  // Grants a mandate through a node's UI form, valid for `validMinutes`;
  // `price` is form-escaped.
  void grantMandate(const NodeProcess& node, const std::string& type, const std::string& article,
                    const std::string& price, int trades, int validMinutes = 10) {
    grantMandateAt(node.port, type, article, price, trades, validMinutes);
  }

  // Buys `article` for the work in `workFile` at the buyer (at `price`, or
  // under a mandate when empty), the result following the redirect into
  // `resultFile`; the HTTP status ("200" for a result).
  std::string buy(const std::string& article, const std::string& price, const std::string& workFile,
                  const std::string& resultFile) {
    return buyAt(buyer_, article, price, workFile, resultFile);
  }

  // Starts one more buyer node, funded with BTC 1 like the first; buy
  // through it with buyAt.
  NodeProcess& addBuyer() {
    std::string name = "buyer" + std::to_string(extraBuyers_.size() + 2);
    extraBuyers_.push_back(startNode(name, false));
    deposit(extraBuyers_.back().account, "BTC 1", "deposit-" + name);
    return extraBuyers_.back();
  }

  // As buy, at the node `node`.
  std::string buyAt(const NodeProcess& node, const std::string& article, const std::string& price,
                    const std::string& workFile, const std::string& resultFile) {
    std::string path = "/buy/" + article + (price.empty() ? "" : "?price=" + price);
    auto [status, out] = curl({"-L", "-o", resultFile, "-w", "%{http_code}", "--data-binary", "@" + workFile,
                               url(node.port, path)});
    return status == 0 ? out : "curl failed: " + out;
  }

  // Books `amount` for `account` with the market's deposit command.
  void deposit(const std::string& account, const std::string& amount, const std::string& id) {
    market_.deposit(account, amount, id);
  }

  // The market's view of an account (through the proxy when there is one).
  common::fenwox::ParticipantAccount account(const std::string& address) { return readAccount(frontPort(), address); }

  uint16_t marketPort() const { return market_.port(); }
  // The market service's running process (the first one).
  fenwox::testing::Process& marketProcess() { return market_.process(); }
  // The market process `index` (from 0) and their number.
  MarketProcess& market(size_t index) { return index == 0 ? market_ : *extraMarkets_.at(index - 1); }
  size_t marketCount() const { return 1 + extraMarkets_.size(); }
  // Where the nodes reach the market: the proxy's port, else the market's.
  uint16_t frontPort() const { return proxy_ ? proxy_->port() : market_.port(); }
  std::string frontURL() const { return url(frontPort(), "/"); }
  // The proxy before the markets, or nullptr.
  fenwox::testing::NginxProxy* proxy() { return proxy_.get(); }

  // Every node's log, for failure messages.
  std::string logs() const {
    std::string all = "buyer:\n" + buyer_.process->output();
    for (size_t i = 0; i < sellers_.size(); ++i) {
      all += "\nseller " + std::to_string(i) + ":\n" + sellers_[i].process->output();
    }
    for (size_t i = 0; i < extraBuyers_.size(); ++i) {
      all += "\nbuyer " + std::to_string(i + 2) + ":\n" + extraBuyers_[i].process->output();
    }
    return all;
  }

 private:
  [[noreturn]] static void fail(const std::string& what, const std::string& output) {
    throw std::runtime_error(what + ":\n" + output);
  }

  // Starts a node on free ports; a port taken by another process between
  // choosing and binding it (tests run side by side) costs a new attempt.
  NodeProcess startNode(const std::string& name, bool seller) {
    for (int attempt = 1;; ++attempt) {
      NodeProcess n = startNodeOnce(name, seller);
      bool exited = false;
      // The node logs its settings before it listens: wait until it answers.
      for (int i = 0; i < 100 && curl({"-o", "/dev/null", url(n.port, "/version")}).first != 0; ++i) {
        exited = n.process->output().find("Exiting because of: ") != std::string::npos;
        if (exited) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!exited) return n;
      if (attempt == 3) fail("the " + name + " node did not start", n.process->output());
    }
  }

  NodeProcess startNodeOnce(const std::string& name, bool seller) {
    NodeSpec spec{.datadir = dir_.path() + "/" + name,
                  .intport = fenwox::testing::freePort(),
                  .extport = seller ? fenwox::testing::freePort() : uint16_t{0},
                  .marketURL = frontURL(),
                  .trustedAccount = market_.trustedAccount(),
                  .args = options_.nodeArgs};
    NodeProcess n = startNodeProcess(spec, dir_.path());
    if (!n.process->waitFor("Limiting to ")) fail("the " + name + " node did not start", n.process->output());
    n.account = lineValue(n.process->output(), "Own Fenwox account: ");
    return n;
  }

  TradeNetworkOptions options_;
  fenwox::testing::TempDir dir_;
  MarketProcess market_;
  std::vector<std::unique_ptr<MarketProcess>> extraMarkets_;
  std::unique_ptr<fenwox::testing::NginxProxy> proxy_;  // before the markets; the nodes go first
  std::vector<NodeProcess> sellers_;
  NodeProcess buyer_;
  std::deque<NodeProcess> extraBuyers_;  // a deque: references to them stay valid
  std::vector<std::unique_ptr<fenwox::testing::Process>> workers_;
};

}  // namespace fenwox::tests::trade
