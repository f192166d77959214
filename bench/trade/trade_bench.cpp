// Remote trades between real processes: the market and two nodes on
// 127.0.0.1 (tests/trade/trade_network.h), with an echo worker at the seller.
//
//   BM_MostlyHeldChunks     bytes the buyer sends for a 64 MiB work 90 % of
//                           whose chunks the seller holds, over the work's
//                           size (target <= 0.12)
//   BM_ChunkedTrade256MiB   a chunked remote trade of 256 MiB of fresh random
//                           work, from the buy's request to the result stored
//                           at the buyer, over the same bytes going through
//                           the store's ingest twice (seller, then buyer)
//                           in one process (target >= 0.5)
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <random>

#include "net/server.h"
#include "oxel/ram/storage.h"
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

struct Echo {
  TradeNetwork net;
  EchoWorker worker;
  Echo() {
    net.grantMandate(net.seller(), "SELL", "echo", "BTC+0.001", 100);
    net.grantMandate(net.buyer(), "BUY", "echo", "BTC+0.002", 100);
  }
  // Buys the echo of `work`; seconds until the buyer answered with the
  // stored result (the 303), or a negative number on failure.
  double buy(const std::string& work) {
    // A worker that answered stays busy until it registers again.
    net.registerWorker("echo", "echo", worker.pushURL());
    std::string in = net.dir() + "/work.bin";
    std::ofstream(in, std::ios::binary) << work;
    auto t0 = Clock::now();
    auto [status, code] = curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + in,
                                url(net.buyer().port, "/buy/echo")});
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (status != 0 || code != "303") std::fprintf(stderr, "buy: curl %d, answer %s\n", status, code.c_str());
    return status == 0 && code == "303" ? s : -1;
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
    if (echo.buy(first) < 0) return state.SkipWithError(("first buy failed\n" + echo.net.logs()).c_str());
    // One byte in the middle of every tenth chunk changes: the seller holds
    // about 90 % of the new version's chunks.
    std::string second = first;
    std::vector<int64_t> sizes = chunkSizes(first);
    int64_t at = 0;
    for (size_t i = 0; i < sizes.size(); at += sizes[i], ++i) {
      if (i % 10 == 5) second[static_cast<size_t>(at + sizes[i] / 2)] ^= 0x5a;
    }
    state.counters["chunks"] = static_cast<double>(sizes.size());
    if (echo.buy(second) < 0) return state.SkipWithError(("second buy failed\n" + echo.net.logs()).c_str());
    int64_t sent = lastBytesToTransfer(echo.net);
    state.counters["work_bytes"] = static_cast<double>(size);
    state.counters["bytes_sent"] = static_cast<double>(sent);
    state.counters["ratio"] = static_cast<double>(sent) / static_cast<double>(size);
  }
}
BENCHMARK(BM_MostlyHeldChunks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
  const size_t size = 256 << 20;
  std::vector<double> ratios;
  double tradeBest = 0, ingestBest = 0;
  for (auto _ : state) {
    for (uint32_t round = 0; round < 3; ++round) {
      std::string work = randomBytes(size, 10 + round);  // fresh each time
      double trade = echo.buy(work);
      if (trade < 0) return state.SkipWithError(("trade failed\n" + echo.net.logs()).c_str());
      double twice = ingestSeconds(work) + ingestSeconds(work);
      ratios.push_back(twice / trade);
      tradeBest = std::max(tradeBest, size / trade / 1e6);
      ingestBest = std::max(ingestBest, size / twice / 1e6);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["trade_MB_per_s_best"] = tradeBest;
  state.counters["two_ingests_MB_per_s_best"] = ingestBest;
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
}
BENCHMARK(BM_ChunkedTrade256MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace fenwox::tests::trade

BENCHMARK_MAIN();
