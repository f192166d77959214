// Soak of a small trading network (see tests/trade/trade_network.h): the
// market, two seller nodes with example workers and one buyer node trade
// continuously for a number of minutes, while the processes' resident
// memory is sampled. Not part of CI; bench/soak/run builds it, runs it and
// plots what it wrote.
//
//   soak [-minutes 10] [-out DIR] [-buyers 8] [-sample-seconds 5]
//
// `-buyers` local programs buy at the buyer node at the same time, each one
// buy after the other, work of 1 KiB to 2 MiB (plain and chunked), every
// result checked against the gzip of its work. Written into DIR:
//   memory.csv   seconds,trades,failures,buyer_kib,seller1_kib,seller2_kib,market_kib
//   trades.csv   minute,trades,failures (trades ended in that minute)
//   summary.txt  the run's figures: trades per minute, memory at start, peak and end
//   nodes.log    the nodes' logs, for the failures the run reports
// Exit status 1 when the network cannot be set up or a buy failed.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "node_figures.h"
#include "testing/file.h"
#include "testing/gunzip.h"
#include "trade_network.h"

namespace {

using namespace fenwox::tests::trade;
using Clock = std::chrono::steady_clock;

struct Options {
  double minutes = 10;
  std::string out = "soak-out";
  int buyers = 8;
  int sampleSeconds = 5;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    try {
      if (name == "-minutes") o.minutes = std::stod(value);
      else if (name == "-out") o.out = value;
      else if (name == "-buyers") o.buyers = std::stoi(value);
      else if (name == "-sample-seconds") o.sampleSeconds = std::stoi(value);
      else return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return argc % 2 == 1 && o.minutes > 0 && o.buyers > 0 && o.sampleSeconds > 0 && !o.out.empty();
}

// Trades that ended, per minute of the run.
class Tally {
 public:
  explicit Tally(Clock::time_point start) : start_(start) {}
  void add(bool ok) {
    std::lock_guard lock(mutex_);
    size_t minute = static_cast<size_t>(std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - start_).count());
    if (perMinute_.size() <= minute) perMinute_.resize(minute + 1);
    (ok ? perMinute_[minute].first : perMinute_[minute].second)++;
    (ok ? trades_ : failures_)++;
  }
  std::pair<int64_t, int64_t> totals() const {
    std::lock_guard lock(mutex_);
    return {trades_, failures_};
  }
  std::vector<std::pair<int64_t, int64_t>> perMinute() const {
    std::lock_guard lock(mutex_);
    return perMinute_;
  }

 private:
  const Clock::time_point start_;
  mutable std::mutex mutex_;
  std::vector<std::pair<int64_t, int64_t>> perMinute_;  // guarded by mutex_: {trades, failures}
  int64_t trades_ = 0, failures_ = 0;                    // guarded by mutex_
};

// One local program: buys one piece of work after the other until `until`.
void buyLoop(TradeNetwork& network, int id, Clock::time_point until, Tally& tally, std::mutex& logMutex) {
  std::mt19937 gen(static_cast<unsigned>(id) * 7919u + 1);
  const std::string workFile = network.dir() + "/soak-" + std::to_string(id) + ".work";
  const std::string resultFile = network.dir() + "/soak-" + std::to_string(id) + ".gz";
  for (int n = 0; Clock::now() < until; ++n) {
    // Sizes spread evenly over the powers of two from 1 KiB to 2 MiB.
    size_t size = size_t{1024} << (gen() % 12);
    size += gen() % size;
    std::string work(size, '\0');
    for (char& c : work) c = static_cast<char>(gen() % 5 == 0 ? gen() : 'a' + gen() % 4);
    fenwox::testing::writeFile(workFile, work);
    std::string status = network.buy("gzip", "BTC+0.002", workFile, resultFile);
    bool ok = status == "200" && fenwox::testing::gunzip(fenwox::testing::readFile(resultFile)) == work;
    if (!ok) {
      std::lock_guard lock(logMutex);
      std::cerr << "buyer " << id << ", buy " << n << " of " << size << " bytes failed: " << status << " "
                << fenwox::testing::readFile(resultFile).substr(0, 300) << "\n";
    }
    tally.add(ok);
  }
}

int64_t rssOf(fenwox::testing::Process& p) {
  try {
    return processFigures(p.pid()).rssKiB;
  } catch (const std::exception&) {
    return -1;  // the process is gone; the gap shows in the plot
  }
}

int run(const Options& o) {
  ::mkdir(o.out.c_str(), 0755);
  std::ofstream memory(o.out + "/memory.csv");
  if (!memory) {
    std::cerr << "cannot write " << o.out << "/memory.csv\n";
    return 1;
  }
  // Valid for the whole run, enough trades for it.
  const int validMinutes = static_cast<int>(o.minutes) + 10;
  TradeNetwork network({.sellers = 2, .marketArgs = {}, .nodeArgs = {"-num-unmatched-bids", "16", "-num-transmitting-bids", "16"}});
  for (size_t s = 0; s < network.sellerCount(); ++s) {
    for (int w = 0; w < 8; ++w) network.startExampleWorker("gzip", s);
    network.grantMandate(network.seller(s), "SELL", "gzip", "BTC+0.001", 1000000, validMinutes);
  }
  // Each trade costs the buyer BTC 0.0011 and blocks BTC 0.0021 while it runs.
  network.deposit(network.buyer().account, "BTC 1000", "soak-funds");

  std::vector<fenwox::testing::Process*> watched = {network.buyer().process.get(), network.seller(0).process.get(),
                                                    network.seller(1).process.get(), &network.marketProcess()};
  memory << "seconds,trades,failures,buyer_kib,seller1_kib,seller2_kib,market_kib\n";
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.minutes * 60));
  Tally tally(start);
  std::vector<std::vector<int64_t>> samples;
  auto sample = [&] {
    auto [trades, failures] = tally.totals();
    std::vector<int64_t> row;
    for (auto* p : watched) row.push_back(rssOf(*p));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    memory << fmt::format("{:.1f},{},{}", seconds, trades, failures);
    for (int64_t kib : row) memory << "," << kib;
    memory << "\n" << std::flush;
    samples.push_back(std::move(row));
  };

  std::mutex logMutex;
  std::vector<std::thread> buyers;
  for (int i = 0; i < o.buyers; ++i) {
    buyers.emplace_back([&, i] { buyLoop(network, i, until, tally, logMutex); });
  }
  // Samples until the buyers are done; a condition variable ends the pause.
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::thread sampler([&] {
    std::unique_lock lock(doneMutex);
    do {
      lock.unlock();
      sample();
      lock.lock();
    } while (!doneChanged.wait_for(lock, std::chrono::seconds(o.sampleSeconds), [&] { return done; }));
  });
  for (auto& t : buyers) t.join();
  const double ranMinutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  {
    std::lock_guard lock(doneMutex);
    done = true;
  }
  doneChanged.notify_all();
  sampler.join();
  sample();

  std::ofstream perMinute(o.out + "/trades.csv");
  perMinute << "minute,trades,failures\n";
  auto minutes = tally.perMinute();
  for (size_t m = 0; m < minutes.size(); ++m) {
    perMinute << m + 1 << "," << minutes[m].first << "," << minutes[m].second << "\n";
  }
  auto [trades, failures] = tally.totals();
  const char* names[] = {"buyer", "seller 1", "seller 2", "market"};
  std::string summary = fmt::format("{:.2f} minutes, {} buyers: {} trades ({:.1f} per minute), {} failed\n", ranMinutes,
                                    o.buyers, trades, trades / ranMinutes, failures);
  for (size_t p = 0; p < watched.size(); ++p) {
    int64_t peak = 0;
    for (const auto& row : samples) peak = std::max(peak, row[p]);
    summary += fmt::format("{:9} resident MiB: start {:.1f}, peak {:.1f}, end {:.1f}\n", names[p],
                           samples.front()[p] / 1024.0, peak / 1024.0, samples.back()[p] / 1024.0);
  }
  std::ofstream(o.out + "/summary.txt") << summary;
  std::ofstream(o.out + "/nodes.log") << network.logs();
  std::cout << summary;
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::cerr << "usage: soak [-minutes 10] [-out DIR] [-buyers 8] [-sample-seconds 5]\n";
    return 2;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "soak: " << e.what() << "\n";
    return 1;
  }
}
