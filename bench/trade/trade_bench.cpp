// Remote trades between real processes: the market and two nodes on
// 127.0.0.1 (tests/trade/trade_network.h), with an echo worker at the seller.
//
//   BM_MostlyHeldChunks     bytes the buyer sends for a 64 MiB work 90 % of
//                           whose chunks the seller holds, over the work's
//                           size (target <= 0.12)
//   BM_ChunkedTrade256MiB   a chunked remote trade of 256 MiB of fresh random
//                           work, from the first OPTIONS to the result stored
//                           at the buyer, over the same bytes going through
//                           the store's ingest twice (seller, then buyer)
//                           in one process (ratio, target >= 0.5); beside it
//                           the whole buy, from the buy's request (upload and
//                           ingest at the buyer, bid, polling) to the answer
//                           (whole_buy_ratio); both also over two rsync
//                           transfers of the same bytes to an rsync daemon
//                           on loopback (rsync_ratio, target >= 0.6;
//                           whole_buy_rsync_ratio, >= 0.4); with TRADE_BENCH_LOGS set,
//                           the nodes' logs go into the file it names
//   BM_Trade1KiB            a remote trade of 1 KiB, from the buy's request
//                           (posted by an HTTP client of this process) to
//                           the buyer's answer (trade_s, median of 7 trades,
//                           with min and max). Beside it the trade's floor
//                           measured in the same run (support/trade_floor.h:
//                           its signatures, verifications and round trips to
//                           the market back to back, floor_s) and the ratio
//                           trade_s / floor_s (target <= 3), and the market's
//                           requests per trade (market_requests: its /metrics
//                           counters from the buy's request to its answer)
//   BM_Trade1KiBAfterIdleBid
//                           as BM_Trade1KiB, one trade, placed after the
//                           seller's bid stood idle for 5 minutes
//                           (TRADE_BENCH_IDLE_SECONDS sets another time,
//                           TRADE_BENCH_IDLE_ROUNDS the number of such
//                           trades, 1 by default; sell_to_buy_bid_s shows the
//                           idle time)
//
//   build/release/benchmarks/trade_bench --benchmark_filter=Trade1KiB
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "common/fenwox/records.h"
#include "net/client.h"
#include "net/server.h"
#include "oxel/ram/storage.h"
#include "support/process_cpu.h"
#include "support/rsync_daemon.h"
#include "support/trade_floor.h"
#include "trade_network.h"

namespace fenwox::tests::trade {
namespace {

using Clock = std::chrono::steady_clock;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A worker program that answers each push with the work itself, streamed.
class EchoWorker {
 public:
  EchoWorker()
      : server_([](net::ResponseWriter& w, net::Request& r) {
          std::vector<char> buf(256 << 10);
          for (;;) {
            auto n = r.body->read(buf);
            if (!n) break;
            if (!w.write(std::span<const char>(buf.data(), *n))) return;
          }
        }) {
    if (!server_.listen("127.0.0.1", 0)) throw std::runtime_error("echo worker cannot listen");
    server_.start();
  }
  std::string pushURL() const { return "http://" + server_.address() + "/"; }

 private:
  net::Server server_;
};

// The BytesToTransfer of the newest buy at the buyer node.
int64_t lastBytesToTransfer(TradeNetwork& net) {
  auto [status, out] = curl({url(net.buyer().port, "/activities")});
  int64_t last = -1;
  boost::system::error_code ec;
  boost::json::value list = boost::json::parse(out, ec);
  if (status != 0 || ec || !list.is_array()) return -1;
  for (const auto& a : list.as_array()) {
    const auto& info = a.at("Info").as_object();
    if (info.at("Type").as_string() == "BUY") last = info.at("BytesToTransfer").as_int64();
  }
  return last;
}

// Seconds of one buy; negative when it failed.
struct BuyTimes {
  double whole = -1;  // from the buy's request to the buyer's answer (the 303)
  // From the first OPTIONS to the result stored at the buyer: between the
  // arrivals of the buyer's log lines right before the conversation with
  // the seller and right after the decrypted result was stored.
  double exchange = -1;
  // Requests the market answered from the buy's request to its answer.
  double marketRequests = -1;
};

// The sum of the market's request counters; -1 when they cannot be read.
double marketRequestsNow(TradeNetwork& net) {
  auto [status, text] = curl({url(net.marketPort(), "/metrics")});
  return status == 0 ? fenwox::bench::marketRequests(text) : -1;
}

struct Echo {
  TradeNetwork net;
  EchoWorker worker;
  size_t buys = 0;  // buys made, successful or not
  Echo() {
    net.grantMandate(net.seller(), "SELL", "echo", "BTC+0.001", 100);
    net.grantMandate(net.buyer(), "BUY", "echo", "BTC+0.002", 100);
  }
  // Buys the echo of `work`. `registered` runs once the worker registered,
  // before the buy.
  // Works up to this size are posted by postInProcess rather than by curl.
  static constexpr size_t kInProcessBuy = 1 << 20;

  // Posts `work` to `target` and reads the answer: curl's exit status (0:
  // answered) and the answer's status code as text.
  static std::pair<int, std::string> postInProcess(const std::string& target, const std::string& work) {
    static net::Client client(net::Transport::make());
    auto res = client.post(target, "application/octet-stream", net::RequestBody(work));
    if (!res.hasResponse()) return {1, ""};
    if (!base::readAll(*res->body)) return {1, ""};
    return {0, std::to_string(res->status)};
  }

  BuyTimes buy(const std::string& work, const std::function<void()>& registered = {}) {
    // A worker that answered stays busy until it registers again.
    net.registerWorker("echo", "echo", worker.pushURL());
    if (registered) registered();
    std::string in = net.dir() + "/work.bin";
    const bool small = work.size() <= kInProcessBuy;
    if (!small) std::ofstream(in, std::ios::binary) << work;
    const double requestsBefore = marketRequestsNow(net);
    auto t0 = Clock::now();
    // A small buy goes through an HTTP client of this process, so that the
    // time is the buy's own, not a curl process's start.
    auto [status, code] = small ? postInProcess(url(net.buyer().port, "/buy/echo"), work)
                                : curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + in,
                                        url(net.buyer().port, "/buy/echo")});
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Less the scrape before, which the counters after include.
    const double requests = marketRequestsNow(net) - requestsBefore - 1;
    ++buys;
    if (status != 0 || code != "303") {
      std::fprintf(stderr, "buy: curl %d, answer %s\n", status, code.c_str());
      return {};
    }
    // The buy has answered: both lines are there, or it was no remote trade.
    auto& buyer = *net.buyer().process;
    auto from = buyer.arrivalOf("Phase TRANSMITTING reached.", buys, std::chrono::seconds(1));
    auto to = buyer.arrivalOf("Buy finished", buys, std::chrono::seconds(1));
    if (!from || !to) {
      std::fprintf(stderr, "buy: no remote trade in the buyer's log\n");
      return {};
    }
    return {s, std::chrono::duration<double>(*to - *from).count(), requestsBefore < 0 ? -1 : requests};
  }
};

// The sizes of the chunks the store cuts `data` into.
std::vector<int64_t> chunkSizes(const std::string& data) {
  auto store = oxel::ram::NewRamStorage(oxel::ram::kProcessStoreCapacity);
  auto t = store->Create("chunks");
  (void)t->Write(data);
  (void)t->Close();
  std::vector<int64_t> sizes;
  auto it = t->File()->Chunks();
  while (it->Next()) sizes.push_back(it->Size());
  t->Dispose();
  return sizes;
}

void BM_MostlyHeldChunks(benchmark::State& state) {
  Echo echo;
  const size_t size = 64 << 20;
  std::string first = randomBytes(size, 1);
  for (auto _ : state) {
    if (echo.buy(first).whole < 0) return state.SkipWithError(("first buy failed\n" + echo.net.logs()).c_str());
    // One byte in the middle of every tenth chunk changes: the seller holds
    // about 90 % of the new version's chunks.
    std::string second = first;
    std::vector<int64_t> sizes = chunkSizes(first);
    int64_t at = 0;
    for (size_t i = 0; i < sizes.size(); at += sizes[i], ++i) {
      if (i % 10 == 5) second[static_cast<size_t>(at + sizes[i] / 2)] ^= 0x5a;
    }
    state.counters["chunks"] = static_cast<double>(sizes.size());
    if (echo.buy(second).whole < 0) return state.SkipWithError(("second buy failed\n" + echo.net.logs()).c_str());
    int64_t sent = lastBytesToTransfer(echo.net);
    state.counters["work_bytes"] = static_cast<double>(size);
    state.counters["bytes_sent"] = static_cast<double>(sent);
    state.counters["ratio"] = static_cast<double>(sent) / static_cast<double>(size);
  }
}
BENCHMARK(BM_MostlyHeldChunks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The store's ingest of `data` into a store of a node's size: seconds.
double ingestSeconds(const std::string& data) {
  auto store = oxel::ram::NewRamStorage(oxel::ram::kProcessStoreCapacity);
  auto t0 = Clock::now();
  auto t = store->Create("ingest");
  constexpr size_t kPiece = 256 << 10;
  for (size_t i = 0; i < data.size(); i += kPiece) {
    (void)t->Write(std::span<const char>(data.data() + i, std::min(kPiece, data.size() - i)));
  }
  (void)t->Close();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  t->Dispose();
  return s;
}

void BM_ChunkedTrade256MiB(benchmark::State& state) {
  Echo echo;
  // The user's alternative: rsync to a daemon on loopback, the same bytes
  // twice (to the seller, back to the buyer), in the same rounds.
  bench::RsyncDaemon rsync(echo.net.dir());
  const size_t size = 256 << 20;
  std::vector<double> ratios, wholeRatios, rsyncRatios, wholeRsyncRatios;
  double tradeBest = 0, wholeBest = 0, ingestBest = 0, rsyncBest = 0;
  for (auto _ : state) {
    for (uint32_t round = 0; round < 3; ++round) {
      std::string work = randomBytes(size, 10 + round);  // fresh each time
      BuyTimes t = echo.buy(work);
      if (t.exchange < 0) return state.SkipWithError(("trade failed\n" + echo.net.logs()).c_str());
      double twice = ingestSeconds(work) + ingestSeconds(work);
      // buy() left the work in this file; each transfer to a new name.
      const std::string workFile = echo.net.dir() + "/work.bin";
      rsync.remove("there");
      rsync.remove("back");
      auto there = rsync.send(workFile, "there");
      auto back = rsync.send(workFile, "back");
      if (there.seconds < 0 || back.seconds < 0) return state.SkipWithError("rsync failed");
      const double rsyncTwice = there.seconds + back.seconds;
      ratios.push_back(twice / t.exchange);
      wholeRatios.push_back(twice / t.whole);
      rsyncRatios.push_back(rsyncTwice / t.exchange);
      wholeRsyncRatios.push_back(rsyncTwice / t.whole);
      tradeBest = std::max(tradeBest, size / t.exchange / 1e6);
      wholeBest = std::max(wholeBest, size / t.whole / 1e6);
      ingestBest = std::max(ingestBest, size / twice / 1e6);
      rsyncBest = std::max(rsyncBest, size / rsyncTwice / 1e6);
    }
  }
  // The nodes' logs, for a timeline of the trades' stages.
  if (const char* f = std::getenv("TRADE_BENCH_LOGS")) std::ofstream(f) << echo.net.logs();
  std::sort(ratios.begin(), ratios.end());
  state.counters["trade_MB_per_s_best"] = tradeBest;
  state.counters["two_ingests_MB_per_s_best"] = ingestBest;
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  state.counters["whole_buy_MB_per_s_best"] = wholeBest;
  state.counters["whole_buy_ratio"] = median(wholeRatios);
  // Two rsync transfers over the trade (target >= 0.6) and over the whole buy (>= 0.4).
  state.counters["two_rsyncs_MB_per_s_best"] = rsyncBest;
  state.counters["rsync_ratio"] = median(rsyncRatios);
  state.counters["rsync_ratio_min"] = *std::min_element(rsyncRatios.begin(), rsyncRatios.end());
  state.counters["rsync_ratio_max"] = *std::max_element(rsyncRatios.begin(), rsyncRatios.end());
  state.counters["whole_buy_rsync_ratio"] = median(wholeRsyncRatios);
}
BENCHMARK(BM_ChunkedTrade256MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A record of the market, as JSON.
template <typename Record>
bool fetchRecord(TradeNetwork& net, const std::string& path, Record& out) {
  auto [status, text] = curl({"-H", "Accept: application/json", url(net.marketPort(), path)});
  return status == 0 && out.UnmarshalJSON(text);
}

// Seconds from the seller's bid to the buyer's in the newest buy's
// transaction, by the market's clock; negative when they are not found.
double bidDistance(TradeNetwork& net) {
  auto [status, out] = curl({url(net.buyer().port, "/activities")});
  boost::system::error_code ec;
  boost::json::value list = boost::json::parse(out, ec);
  if (status != 0 || ec || !list.is_array()) return -1;
  std::string txId;
  for (const auto& a : list.as_array()) {
    const auto& info = a.at("Info").as_object();
    if (info.at("Type").as_string() == "BUY") txId = boost::json::value_to<std::string>(info.at("TxId"));
  }
  common::fenwox::Transaction tx;
  common::fenwox::Bid sell, buy;
  if (txId.empty() || !fetchRecord(net, "/tx/" + txId, tx) || !fetchRecord(net, "/bid/" + tx.SellerBid, sell) ||
      !fetchRecord(net, "/bid/" + tx.BuyerBid, buy)) {
    return -1;
  }
  return std::chrono::duration<double>(buy.Created.instant - sell.Created.instant).count();
}

// Remote trades of 1 KiB, `rounds` of them, each placed `idle` after the
// seller's standing bid was placed unmatched; their figures and the trade's
// floor as counters.
void tradeRounds(benchmark::State& state, int rounds, std::chrono::milliseconds idle) {
  Echo echo;
  const std::string work = randomBytes(1024, 5);
  std::vector<double> trades, distances, requests;
  size_t sells = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      BuyTimes t = echo.buy(work, [&] {
        if (!echo.net.seller().process->waitForCount("Bid placed unmatched", ++sells,
                                                     std::chrono::seconds(60))) {
          std::fprintf(stderr, "the seller placed no bid\n");
        }
        std::this_thread::sleep_for(idle);
      });
      double b = bidDistance(echo.net);
      if (t.whole < 0 || b < 0) return state.SkipWithError(("trade failed\n" + echo.net.logs()).c_str());
      trades.push_back(t.whole);
      distances.push_back(b);
      if (t.marketRequests >= 0) requests.push_back(t.marketRequests);
    }
  }
  if (const char* f = std::getenv("TRADE_BENCH_LOGS")) std::ofstream(f) << echo.net.logs();
  state.counters["trade_s"] = median(trades);
  state.counters["trade_s_min"] = *std::min_element(trades.begin(), trades.end());
  state.counters["trade_s_max"] = *std::max_element(trades.begin(), trades.end());
  state.counters["sell_to_buy_bid_s"] = median(distances);
  if (requests.empty()) return;
  state.counters["market_requests"] = median(requests);
  try {
    auto floor = fenwox::bench::TradeFloor::measure(url(echo.net.marketPort(), "/"), median(requests));
    state.counters["floor_s"] = floor.seconds();
    state.counters["floor_sign_us"] = floor.signSeconds * 1e6;
    state.counters["floor_verify_us"] = floor.verifySeconds * 1e6;
    state.counters["floor_round_trip_us"] = floor.roundTripSeconds * 1e6;
    state.counters["trade_over_floor"] = median(trades) / floor.seconds();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_Trade1KiB(benchmark::State& state) {
  // The buy comes 200 ms after the seller's standing bid was placed (its
  // first poll, held on the tag of the placement, follows at once): the
  // market matches the buy at once and the buyer never waits for a bid of
  // its own.
  tradeRounds(state, 7, std::chrono::milliseconds(200));
}
BENCHMARK(BM_Trade1KiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Trade1KiBAfterIdleBid(benchmark::State& state) {
  int64_t seconds = 300;
  if (const char* e = std::getenv("TRADE_BENCH_IDLE_SECONDS")) seconds = std::atoll(e);
  int rounds = 1;
  if (const char* e = std::getenv("TRADE_BENCH_IDLE_ROUNDS")) rounds = std::max(1, std::atoi(e));
  tradeRounds(state, rounds, std::chrono::seconds(std::max<int64_t>(seconds, 0)));
}
BENCHMARK(BM_Trade1KiBAfterIdleBid)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace fenwox::tests::trade

BENCHMARK_MAIN();
