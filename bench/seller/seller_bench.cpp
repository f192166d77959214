// The seller endpoint's throughput, each figure beside a baseline measured
// in the same run, in turns (bench/support/paired_samples.h):
//
// - plain work of 16 MiB - 1 byte posted to a work receiver over 127.0.0.1,
//   stored, echoed by the work handler, encrypted into storage and returned,
//   against the store's ingest plus AES-256-OFB alone on the same bytes
//   (target: ratio >= 0.7);
// - chunked receipt of 256 MiB (the chunk list answered by the streaming
//   wish list, and the chunk data on a second connection at the same time;
//   the work handler answers an empty result), against the store's ingest of
//   the same bytes (target: ratio >= 0.7);
// - an assistive download of 64 MiB: SyncFrom, as a receiver's assistive
//   download task runs it, against another receiver's ticket URL, into a
//   second store, against the store's ingest of the same bytes (target:
//   ratio >= 0.7).
//
// The bytes are fresh random data for every sample, so no chunk is found in
// the store already; each store serves the whole run, as on a node.
//
// Beside each wall-clock ratio, `cpu_ratio` compares the CPU time the whole
// process spent (every thread, both ends of the transfer) per byte: on a
// machine whose cores are all busy, wall time follows CPU work, and the
// overlap of tasks cannot raise the ratio above that one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <random>
#include <string>

#include "base/line_logger.h"
#include "client/sell/endpoint_receiver.h"
#include "client/testing/testing_buyer.h"
#include "client/testing/testing_handlers.h"
#include "client/transfer/result_cipher.h"
#include "net/client.h"
#include "net/message/multipart_writer.h"
#include "net/server.h"
#include "oxel/ram/storage.h"
#include "oxel/remotesync/httpsync/sync_from.h"
#include "support/paired_samples.h"

namespace {

using namespace fenwox;
using Clock = std::chrono::steady_clock;

constexpr size_t kWorkBytes = 16 * 1024 * 1024 - 1;
constexpr int kPairs = 7;

std::shared_ptr<oxel::BoundedStorage> store() {
  static auto s = oxel::ram::NewRamStorage(int64_t{1536} << 20);
  return s;
}
// The buyer's store, and a second seller's.
std::shared_ptr<oxel::BoundedStorage> buyerStore() {
  static auto s = oxel::ram::NewRamStorage(int64_t{1024} << 20);
  return s;
}
std::shared_ptr<oxel::BoundedStorage> peerStore() {
  static auto s = oxel::ram::NewRamStorage(int64_t{1024} << 20);
  return s;
}

std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (size_t i = n - n % 8; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}


using client::testing::EchoHandler;
using client::testing::EmptyResultHandler;

std::shared_ptr<const base::LineLogger> quiet() {
  static auto l = std::make_shared<base::LineLogger>(::open("/dev/null", O_WRONLY));
  return l;
}

const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The CPU time of the whole process so far (user and system, every thread).
double processCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// A measured transfer: wall-clock seconds and process CPU seconds.
struct Spent {
  double secs = 0;
  double cpu = 0;
};

// Measures `fn` (which returns false on failure): a negative time on failure.
template <typename Fn>
Spent measured(Fn fn) {
  double cpu = processCpuSeconds();
  auto start = Clock::now();
  bool ok = fn();
  Spent s{std::chrono::duration<double>(Clock::now() - start).count(), processCpuSeconds() - cpu};
  if (!ok) s.secs = -1;
  return s;
}

// One plain round: the POST of the work and the reading of the whole answer.
Spent plainRound(client::receiveman::ReceiveManager& rm, const std::string& work, benchmark::State& state) {
  auto handler = std::make_shared<EchoHandler>();
  client::Tkey key;
  key.bytes.fill(7);
  auto receiver = client::NewWorkReceiver(base::Logger(quiet()), "Sell #1", rm, store(), key, handler);
  base::StringWriter body;
  net::message::MultipartWriter mw(body);
  (void)mw.WriteField("buyersecret", kSecret);
  auto w = mw.CreateFormField("work");
  (void)(*w)->write(std::span<const char>(work.data(), work.size()));
  (void)mw.Close();
  net::Client client(net::Transport::make());
  Spent spent = measured([&] {
    auto res = client.post(receiver->URL(), mw.FormDataContentType(), net::RequestBody(std::move(body.text)));
    if (!res || res->status != 200) {
      state.SkipWithError("plain POST failed");
      return false;
    }
    base::DiscardWriter sink;
    if (!base::copy(sink, *res->body) || sink.count != work.size()) state.SkipWithError("short answer");
    return true;
  });
  receiver->Dispose();
  store()->FreeCache();
  return spent;
}

// The store's own ingest of the bytes.
Spent ingest(oxel::BoundedStorage& s, const std::string& data) {
  auto t = s.Create("baseline");
  Spent spent = measured([&] {
    for (size_t i = 0; i < data.size(); i += 64 * 1024) {
      (void)t->Write(std::span<const char>(data.data() + i, std::min<size_t>(64 * 1024, data.size() - i)));
    }
    return t->Close().has_value();
  });
  t->Dispose();
  s.FreeCache();
  return spent;
}

oxel::FilePtr storeIn(oxel::BoundedStorage& s, const std::string& data) {
  auto t = s.Create("work");
  (void)t->Write(std::span<const char>(data.data(), data.size()));
  (void)t->Close();
  auto f = t->File();
  t->Dispose();
  return f;
}

oxel::remotesync::Permutation randomPermutation(uint64_t seed) {
  oxel::remotesync::Permutation p(256);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<int64_t>(i);
  std::mt19937_64 rng(seed);
  std::shuffle(p.begin(), p.end(), rng);
  return p;
}

// A work receiver on 127.0.0.1 for a benchmark's duration.
struct Seller {
  Seller() : server(rm.handler()) {
    ok = server.listen("127.0.0.1", 0).has_value();
    server.start();
    rm.SetUrlPrefix("http://" + server.address() + "/");
  }
  ~Seller() { server.stop(); }
  client::receiveman::ReceiveManager rm{quiet()};
  net::Server server;
  bool ok = false;
};

// The baseline: the same bytes into the store, and AES-256-OFB over them.
Spent ingestPlusCipher(const std::string& work) {
  std::string copy = work;
  client::Tkey key;
  key.bytes.fill(7);
  oxel::TemporaryPtr t;
  Spent spent = measured([&] {
    t = store()->Create("baseline");
    (void)t->Write(std::span<const char>(work.data(), work.size()));
    bool ok = t->Close().has_value();
    client::ResultCipher cipher(key);
    cipher.apply(copy);
    return ok;
  });
  benchmark::DoNotOptimize(copy.data());
  t->Dispose();
  store()->FreeCache();
  return spent;
}

// Wall-clock and CPU pairs of one figure.
struct Pairs {
  bench::PairedRatios wall, cpu;
  void add(double bytes, Spent ours, Spent base) {
    wall.add(bytes / ours.secs, bytes / base.secs);
    cpu.add(bytes / ours.cpu, bytes / base.cpu);
  }
  void report(benchmark::State& state, const std::string& ours, const std::string& base) const {
    wall.report(state, ours, base, 1024.0 * 1024.0);
    cpu.report(state, "cpu_" + ours, "cpu_" + base, 1024.0 * 1024.0, "cpu_");
  }
};

void BM_PlainWorkVsIngestPlusCipher(benchmark::State& state) {
  Seller seller;
  if (!seller.ok) {
    state.SkipWithError("listen failed");
    return;
  }
  Pairs pairs;
  uint64_t seed = 1;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      std::string work = randomBytes(kWorkBytes, seed++);
      Spent ours = plainRound(seller.rm, work, state);
      if (ours.secs < 0) return;
      std::string other = randomBytes(kWorkBytes, seed++);
      pairs.add(static_cast<double>(kWorkBytes), ours, ingestPlusCipher(other));
    }
  }
  pairs.report(state, "plain_MiB/s", "ingest+aes_MiB/s");
}
BENCHMARK(BM_PlainWorkVsIngestPlusCipher)->Iterations(1)->Unit(benchmark::kMillisecond);

// Pairs of a figure over fresh work of `bytes` on a new receiver and the
// store's ingest of as many fresh bytes. `measure` gets the receiver and the
// buyer's stored work and returns what its transfer took, with a negative
// time (and the state's error set) when it failed.
template <typename Measure>
void receiverPairs(benchmark::State& state, size_t bytes, int count, uint64_t seed, const std::string& name,
                   Measure measure) {
  Seller seller;
  if (!seller.ok) {
    state.SkipWithError("listen failed");
    return;
  }
  auto handler = std::make_shared<EmptyResultHandler>();
  Pairs pairs;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      auto work = storeIn(*buyerStore(), randomBytes(bytes, seed++));
      auto receiver = client::NewWorkReceiver(base::Logger(quiet()), "Sell #2", seller.rm, store(), client::Tkey{},
                                              handler);
      Spent ours = measure(*receiver, *work, seed);
      if (ours.secs < 0) return;
      receiver->Dispose();
      work.reset();
      buyerStore()->FreeCache();
      peerStore()->FreeCache();
      store()->FreeCache();
      pairs.add(static_cast<double>(bytes), ours, ingest(*store(), randomBytes(bytes, seed++)));
    }
  }
  pairs.report(state, name, "ingest_MiB/s");
}

void BM_ChunkedReceiptVsIngest(benchmark::State& state) {
  constexpr size_t kBytes = size_t{256} << 20;
  receiverPairs(state, kBytes, 3, 100, "chunked_MiB/s", [&](client::WorkReceiver& r, oxel::File& work, uint64_t seed) {
    client::testing::TestBuyer buyer(kSecret);
    return measured([&] {
      auto out = buyer.sendChunked(r.URL(), work, randomPermutation(seed), false);
      if (out.result.status == 200 && out.bytesSent == static_cast<int64_t>(kBytes)) return true;
      state.SkipWithError("chunked transfer failed");
      return false;
    });
  });
}
BENCHMARK(BM_ChunkedReceiptVsIngest)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AssistiveDownloadVsIngest(benchmark::State& state) {
  constexpr size_t kBytes = size_t{64} << 20;
  receiverPairs(state, kBytes, 5, 200, "assist_MiB/s", [&](client::WorkReceiver& r, oxel::File& work, uint64_t seed) {
    // The receiver holds the work, received from the buyer (not timed).
    client::testing::TestBuyer buyer(kSecret);
    if (buyer.sendChunked(r.URL(), work, randomPermutation(seed), false).result.status != 200) {
      state.SkipWithError("feeding the receiver failed");
      return Spent{-1, 0};
    }
    net::Client client(net::Transport::make());
    return measured([&] {
      auto got = oxel::remotesync::httpsync::SyncFrom(base::Context(), *peerStore(), client,
                                                      r.URL() + "/assist/00000000", "assist");
      if (got && (*got)->Size() == static_cast<int64_t>(kBytes)) return true;
      state.SkipWithError("assistive download failed");
      return false;
    });
  });
}
BENCHMARK(BM_AssistiveDownloadVsIngest)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
