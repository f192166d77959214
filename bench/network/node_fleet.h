// NodeFleet: a trading network of many real processes on this machine for
// bench/network: the market service (fenwox-market, SQLite books in a
// scratch folder, or M processes on one PostgreSQL database behind nginx),
// S seller nodes with W example workers each (gzip of the
// work) under a sell mandate, and B buyer nodes funded with BTC 1 each;
// every node with its own -datadir and ports handed out by a PortRange.
//
// Start-up is parallel: every node process is spawned at once, then a pool
// of threads waits for each one's log and port (a node whose port was taken
// meanwhile exits and is started again on new ports); then the workers, the
// mandates and the deposits, each in parallel. All processes are children
// started by testing::spawnChild: they die with the benchmark, and are
// killed when the fleet goes. Set-up failures throw std::runtime_error with
// the process's output.
//
// Over a DelayedNetwork (FleetOptions::network), every market and node runs
// in a host of its own (the markets first, then the sellers, then the
// buyers): the markets listen on every address of their host and the nodes
// reach them, and the buyers the sellers, at the hosts' addresses, through
// the delay; what belongs to one node (its workers, the mandate granted
// through its UI) is done inside its host. The scratch folder is removed on
// an interrupt too (support/interrupt_cleanup.h).
//
// Several market processes need books they share (`db`, a PostgreSQL
// database): they share one trusted key file too, and the nodes reach them
// through nginx (testing::NginxProxy, round robin over the processes),
// which is also used for one process on such books. Not on a delayed
// network (the proxy runs in this program's namespace). Not thread-safe;
// built and destroyed by one thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "delayed_network.h"
#include "support/interrupt_cleanup.h"
#include "support/net_namespace.h"
#include "support/parallel.h"
#include "support/port_range.h"
#include "testing/nginx_proxy.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "trade_network.h"

namespace fenwox::bench::network {

using tests::trade::MarketProcess;
using tests::trade::NodeProcess;

struct FleetOptions {
  int sellers = 1;
  int buyers = 1;
  int workersPerSeller = 1;
  // Trades each seller's mandate allows.
  int mandateTrades = 1000;
  int markets = 1;
  // The books the markets share: a PostgreSQL URI (empty: an SQLite file of
  // the one market).
  std::string db;
  // Further options of every fenwox-market process.
  std::vector<std::string> marketArgs;
  // The hosts to run in (at least markets + sellers + buyers of them); none:
  // everything on 127.0.0.1 of this machine's own namespace.
  const DelayedNetwork* network = nullptr;
};

class NodeFleet {
 public:
  static constexpr const char* kArticle = "gzip";
  static constexpr const char* kSellPrice = "BTC+0.001";  // form-escaped
  static constexpr const char* kFunds = "BTC 1";

  NodeFleet(const FleetOptions& options, PortRange& ports)
      : options_(options), ports_(ports), dir_("network-bench"), folder_(dir_.path()) {
    const size_t hosts = static_cast<size_t>(options.markets + options.sellers + options.buyers);
    if (options.network && options.network->size() < hosts) throw std::runtime_error("the network has too few hosts");
    if (options.markets != 1 && options.db.empty()) {
      throw std::runtime_error("several market processes need books shared between them (a PostgreSQL database)");
    }
    if (!options.db.empty() && options.network) throw std::runtime_error("the proxy cannot serve a delayed network");
    auto t0 = std::chrono::steady_clock::now();
    // One after the other: the first creates the trusted key file the others load.
    for (int m = 0; m < options.markets; ++m) markets_.push_back(startMarket());
    if (!options.db.empty()) {
      fenwox::testing::NginxOptions proxy;
      for (auto& m : markets_) proxy.upstreams.push_back(m->port());
      proxy_ = std::make_unique<fenwox::testing::NginxProxy>(std::move(proxy));
    }
    startNodes();
    startWorkers();
    const int validMinutes = 120;
    parallelFor(sellers_.size(), 16, [&](size_t s) {
      auto inside = enterSeller(s);
      tests::trade::grantMandateAt(sellers_[s].port, "SELL", kArticle, kSellPrice, options_.mandateTrades,
                                   validMinutes);
    });
    // The deposit command writes the books' file; a few at once is what
    // the file's write lock lets through anyway.
    parallelFor(buyers_.size(), 4, [&](size_t b) {
      market(0).deposit(buyers_[b].account, kFunds, "bench-deposit-" + std::to_string(b));
    });
    startSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  MarketProcess& market(size_t i = 0) { return *markets_.at(i); }
  size_t marketCount() const { return markets_.size(); }
  // The proxy before the markets, or nullptr.
  fenwox::testing::NginxProxy* proxy() { return proxy_.get(); }
  std::vector<NodeProcess>& sellers() { return sellers_; }
  std::vector<NodeProcess>& buyers() { return buyers_; }
  // Every node, in start order (sellers first).
  std::vector<NodeProcess*> nodes() {
    std::vector<NodeProcess*> all;
    for (auto& n : sellers_) all.push_back(&n);
    for (auto& n : buyers_) all.push_back(&n);
    return all;
  }
  // Seconds from the first process to the last deposit.
  double startSeconds() const { return startSeconds_; }
  // The money every buyer started with, in the smallest unit.
  int64_t fundsEach() const { return tests::trade::moneyAmount(kFunds); }
  size_t processCount() const { return markets_.size() + sellers_.size() + buyers_.size() + workers_.size(); }

  // The calling thread inside the host of market `m`, seller `s` or buyer
  // `b` until the scope goes (nothing without a network): connections to
  // their ports on 127.0.0.1 are made from there.
  using Inside = std::optional<NetNamespace::Scope>;
  Inside enterMarket(size_t m = 0) const { return enterHost(m); }
  Inside enterSeller(size_t s) const { return enterHost(markets_.size() + s); }
  Inside enterBuyer(size_t b) const { return enterHost(markets_.size() + static_cast<size_t>(options_.sellers) + b); }
  // "http://<address>:<port>/" of market `m` as the nodes reach it (the
  // proxy's, when there is one).
  std::string marketURL(size_t m = 0) {
    if (proxy_) return proxy_->baseURL();
    if (!options_.network) return market(m).baseURL();
    return "http://" + options_.network->address(m) + ":" + std::to_string(market(m).port()) + "/";
  }

 private:
  // A market on a port of the range; a port taken between the check and
  // the market's listener costs another attempt.
  std::unique_ptr<MarketProcess> startMarket() {
    // Markets on shared books share a folder: its trusted key.
    std::string dir = dir_.path() + "/market" + (options_.db.empty() ? "-" + std::to_string(markets_.size()) : "");
    std::filesystem::create_directories(dir);
    auto inside = enterHost(markets_.size());
    for (int attempt = 1;; ++attempt) {
      try {
        const uint16_t port = ports_.take();
        std::vector<std::string> args = options_.marketArgs;
        // The last -listen counts: the host's address for the nodes, its
        // loopback for the benchmark inside it.
        if (options_.network) args.insert(args.end(), {"-listen", "0.0.0.0:" + std::to_string(port)});
        return std::make_unique<MarketProcess>(dir, port, args, options_.db);
      } catch (const std::runtime_error&) {
        if (attempt == 3) throw;
      }
    }
  }

  Inside enterHost(size_t host) const {
    if (!options_.network) return std::nullopt;
    return Inside(std::in_place, options_.network->host(host));
  }

  // The node `index` in start order (sellers first) runs in the host
  // markets + `index`.
  tests::trade::NodeSpec specFor(const std::string& name, bool seller, size_t index) {
    const size_t m = index % markets_.size();
    tests::trade::NodeSpec spec{.datadir = dir_.path() + "/" + name,
                                .intport = ports_.take(),
                                .extport = seller ? ports_.take() : uint16_t{0},
                                .marketURL = marketURL(m),
                                .trustedAccount = market(m).trustedAccount(),
                                .args = {}};
    if (seller) {
      // One standing bid and one transmission per worker.
      std::string w = std::to_string(options_.workersPerSeller);
      spec.args = {"-num-unmatched-bids", w, "-num-transmitting-bids", w};
      // The last -extaddr counts: buyers reach the seller at its host.
      if (options_.network) spec.args.insert(spec.args.end(), {"-extaddr", options_.network->address(markets_.size() + index)});
    }
    return spec;
  }

  // Starts the node `index` inside its host.
  NodeProcess startNode(const std::string& name, bool seller, size_t index) {
    auto inside = enterHost(markets_.size() + index);
    return tests::trade::startNodeProcess(specFor(name, seller, index), dir_.path());
  }

  // Waits until the node has logged its account and listens; false when it
  // exited first (its port was taken). Throws when it does neither in time.
  static bool ready(NodeProcess& n, const std::string& name) {
    if (!n.process->waitFor("Limiting to ", std::chrono::seconds(120))) {
      if (n.process->output().find("Exiting because of: ") != std::string::npos) return false;
      throw std::runtime_error("the " + name + " node did not start:\n" + n.process->output());
    }
    n.account = tests::trade::lineValue(n.process->output(), "Own Fenwox account: ");
    // The node logs its settings before it listens; nothing announces the
    // listener, so its port is tried until it answers.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
      if (fenwox::testing::acceptsConnections(n.port)) return true;
      if (n.process->output().find("Exiting because of: ") != std::string::npos) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the " + name + " node does not listen:\n" + n.process->output());
  }

  void startNodes() {
    struct Pending {
      std::string name;
      bool seller;
      size_t index;
    };
    std::vector<Pending> pending;
    for (int s = 0; s < options_.sellers; ++s) pending.push_back({"seller-" + std::to_string(s), true, pending.size()});
    for (int b = 0; b < options_.buyers; ++b) pending.push_back({"buyer-" + std::to_string(b), false, pending.size()});
    std::vector<NodeProcess> started;
    for (const auto& p : pending) started.push_back(startNode(p.name, p.seller, p.index));
    parallelFor(pending.size(), 32, [&](size_t i) {
      auto inside = enterHost(markets_.size() + i);
      for (int attempt = 1; !ready(started[i], pending[i].name); ++attempt) {
        if (attempt == 3) throw std::runtime_error("the " + pending[i].name + " node did not start:\n" + started[i].process->output());
        started[i] = startNode(pending[i].name, pending[i].seller, i);
      }
    });
    for (size_t i = 0; i < started.size(); ++i) (pending[i].seller ? sellers_ : buyers_).push_back(std::move(started[i]));
  }

  void startWorkers() {
    for (size_t s = 0; s < sellers_.size(); ++s) {
      auto inside = enterSeller(s);
      for (int w = 0; w < options_.workersPerSeller; ++w) {
        workers_.push_back(std::make_unique<fenwox::testing::Process>(
            tests::trade::exampleWorkerArgv(sellers_[s].port, kArticle, "example-" + std::to_string(w))));
      }
    }
    parallelFor(workers_.size(), 32, [&](size_t i) {
      if (!workers_[i]->waitFor("Registered with", std::chrono::seconds(120))) {
        throw std::runtime_error("a worker did not register:\n" + workers_[i]->output());
      }
    });
  }

  FleetOptions options_;
  PortRange& ports_;
  fenwox::testing::TempDir dir_;
  InterruptCleanup::Folder folder_;
  std::vector<std::unique_ptr<MarketProcess>> markets_;
  std::unique_ptr<fenwox::testing::NginxProxy> proxy_;  // goes after the nodes, before the markets
  std::vector<NodeProcess> sellers_, buyers_;
  std::vector<std::unique_ptr<fenwox::testing::Process>> workers_;
  double startSeconds_ = 0;
};

}  // namespace fenwox::bench::network
