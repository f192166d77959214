// Benchmarks of the content store, each beside the baseline it is judged by,
// measured in the same run:
//   Scan over 256 MiB of random data            vs zlib adler32 over the same buffer
//   temporary ingest (64 KiB writes, Close)     vs one Scan pass + two SHA-256 passes,
//     into an emptied store and into a full one that evicts as it goes, in
//     256 KiB writes (the node's pieces), and sixteen ingests at once
//   reading the stored file through its reader  vs memcpy of the same bytes
//   resident memory after storing 1 GiB         vs the bytes the store counts as used
//   Get and release of one hot key, 1 and 8 threads
// The ratios are printed after the table.
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/ram/storage.h"
#include "support/ratio_reporter.h"

namespace {

using fenwox::oxel::BoundedStorage;
using fenwox::oxel::FilePtr;
using fenwox::oxel::ram::NewRamStorage;

constexpr size_t kDataSize = size_t{256} << 20;
constexpr size_t kPiece = 64 * 1024;

void fillRandom(char* p, size_t n, uint64_t& state) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(p + i, &state, 8);
  }
}

const std::vector<char>& randomData() {
  static const std::vector<char> data = [] {
    std::vector<char> d(kDataSize);
    uint64_t s = 0x9e3779b97f4a7c15ull;
    fillRandom(d.data(), d.size(), s);
    return d;
  }();
  return data;
}

size_t scanAll(std::span<const char> data) {
  fenwox::oxel::chunking::adler32::Adler32Chunker c;
  size_t boundaries = 0;
  while (!data.empty()) {
    size_t k = c.Scan(data);
    boundaries += k < data.size();
    data = data.subspan(k);
  }
  return boundaries;
}

void sha256Pass(std::span<const char> data, unsigned char* out) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (size_t i = 0; i < data.size(); i += kPiece) EVP_DigestUpdate(ctx, data.data() + i, std::min(kPiece, data.size() - i));
  unsigned int len;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Runs first, before the other benchmarks allocate their buffers.
void BM_ResidentAfterStoring1GiB(benchmark::State& state) {
  for (auto _ : state) {
    auto s = NewRamStorage(fenwox::oxel::ram::kProcessStoreCapacity);
    std::vector<char> piece(kPiece);
    uint64_t rng = 12345;
    const int64_t before = residentBytes();
    for (int f = 0; f < 16; ++f) {
      auto t = s->Create("rss");
      for (size_t done = 0; done < (size_t{64} << 20); done += kPiece) {
        fillRandom(piece.data(), piece.size(), rng);
        if (!t->Write(piece)) state.SkipWithError("Write failed");
      }
      if (!t->Close()) state.SkipWithError("Close failed");
    }
    const int64_t after = residentBytes();
    const auto u = s->GetUsageInfo();
    state.counters["Used_MiB"] = static_cast<double>(u.Used) / (1 << 20);
    state.counters["RSS_MiB"] = static_cast<double>(after) / (1 << 20);
    state.counters["RSSgrowth_per_Used"] = static_cast<double>(after - before) / static_cast<double>(u.Used);
    state.counters["RSS_per_Used"] = static_cast<double>(after) / static_cast<double>(u.Used);
  }
}
BENCHMARK(BM_ResidentAfterStoring1GiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ZlibAdler32(benchmark::State& state) {
  const auto& d = randomData();
  for (auto _ : state) {
    uLong a = adler32(0L, Z_NULL, 0);
    for (size_t i = 0; i < d.size(); i += kPiece) a = adler32(a, reinterpret_cast<const Bytef*>(d.data() + i), kPiece);
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ZlibAdler32)->Unit(benchmark::kMillisecond);

void BM_Scan(benchmark::State& state) {
  const auto& d = randomData();
  size_t boundaries = 0;
  for (auto _ : state) {
    boundaries = scanAll(d);
    benchmark::DoNotOptimize(boundaries);
  }
  state.counters["chunks"] = static_cast<double>(boundaries + 1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

// The same scan without the vector instructions, for comparison.
void BM_ScanScalar(benchmark::State& state) {
  fenwox::oxel::chunking::adler32::setVectorScan(false);
  BM_Scan(state);
  fenwox::oxel::chunking::adler32::setVectorScan(true);
}
BENCHMARK(BM_ScanScalar)->Unit(benchmark::kMillisecond);

void BM_ScanPlusTwoSha256(benchmark::State& state) {
  const auto& d = randomData();
  unsigned char out[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanAll(d));
    sha256Pass(d, out);
    sha256Pass(d, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ScanPlusTwoSha256)->Unit(benchmark::kMillisecond);

// One store for every run and repetition, as the node has one for its
// lifetime: a store made per run would measure faulting in its memory anew
// (or, on the general heap, taking back what the previous run's store freed).
BoundedStorage& ingestStore(int64_t capacity) {
  static std::map<int64_t, std::shared_ptr<BoundedStorage>> stores;
  auto& s = stores[capacity];
  if (!s) s = NewRamStorage(capacity);
  return *s;
}

// In writes of 64 KiB, or of the size given (the node's ingests write
// 256 KiB pieces).
void BM_TemporaryIngest(benchmark::State& state) {
  const auto& d = randomData();
  const size_t piece = state.range(0) > 0 ? static_cast<size_t>(state.range(0)) : kPiece;
  BoundedStorage* s = &ingestStore(fenwox::oxel::ram::kProcessStoreCapacity);
  for (auto _ : state) {
    auto t = s->Create("ingest");
    for (size_t i = 0; i < d.size(); i += piece) {
      if (!t->Write(std::span<const char>(d.data() + i, piece))) state.SkipWithError("Write failed");
    }
    if (!t->Close()) state.SkipWithError("Close failed");
    state.PauseTiming();
    t->Dispose();
    s->FreeCache();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_TemporaryIngest)->Arg(0)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

// The same ingest into a full store, as on a running node: each file evicts
// the older one while it is written, and their memory is reused.
void BM_TemporaryIngestFullStore(benchmark::State& state) {
  const auto& d = randomData();
  BoundedStorage* s = &ingestStore(static_cast<int64_t>(d.size()) * 3 / 2);
  std::vector<char> content(d.size());
  static uint64_t variant = 0;  // across runs, as the store is
  // New content each time (the random data xor a word), made outside the timing.
  auto vary = [&] {
    ++variant;
    for (size_t i = 0; i < d.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, d.data() + i, 8);
      w ^= variant * 0x9e3779b97f4a7c15ull;
      std::memcpy(content.data() + i, &w, 8);
    }
  };
  auto ingest = [&] {
    auto t = s->Create("ingest");
    bool ok = true;
    for (size_t i = 0; i < content.size() && ok; i += kPiece) {
      ok = static_cast<bool>(t->Write(std::span<const char>(content.data() + i, kPiece)));
    }
    return ok && t->Close();
  };
  // Filled before the first run.
  for (; variant < 2;) {
    vary();
    (void)ingest();
  }
  for (auto _ : state) {
    state.PauseTiming();
    vary();
    state.ResumeTiming();
    if (!ingest()) state.SkipWithError("ingest failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_TemporaryIngestFullStore)->Unit(benchmark::kMillisecond);

// Sixteen ingests at once into one store, each of its own 16 MiB of the
// random data in 64 KiB writes: the same bytes as BM_TemporaryIngest, so that
// the two times compare (on two cores, against one ingest after another on one).
void BM_SixteenIngestsAtOnce(benchmark::State& state) {
  const auto& d = randomData();
  constexpr size_t kIngests = 16;
  const size_t share = d.size() / kIngests;
  BoundedStorage* s = &ingestStore(fenwox::oxel::ram::kProcessStoreCapacity);
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    std::vector<fenwox::oxel::TemporaryPtr> temps(kIngests);
    {
      std::vector<std::thread> ingests;
      for (size_t k = 0; k < kIngests; ++k) {
        ingests.emplace_back([&, k] {
          auto t = s->Create("ingest");
          const char* from = d.data() + k * share;
          for (size_t i = 0; i < share; i += kPiece) {
            if (!t->Write(std::span<const char>(from + i, kPiece))) failed = true;
          }
          if (!t->Close()) failed = true;
          temps[k] = std::move(t);
        });
      }
      for (auto& t : ingests) t.join();
    }
    if (failed) state.SkipWithError("ingest failed");
    state.PauseTiming();
    temps.clear();
    s->FreeCache();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_SixteenIngestsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  const auto& d = randomData();
  std::vector<char> buf(kPiece);
  for (auto _ : state) {
    for (size_t i = 0; i < d.size(); i += kPiece) {
      std::memcpy(buf.data(), d.data() + i, kPiece);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_ReaderReadBack(benchmark::State& state) {
  const auto& d = randomData();
  auto s = NewRamStorage(fenwox::oxel::ram::kProcessStoreCapacity);
  auto t = s->Create("read back");
  for (size_t i = 0; i < d.size(); i += kPiece) (void)t->Write(std::span<const char>(d.data() + i, kPiece));
  (void)t->Close();
  FilePtr f = t->File();
  std::vector<char> buf(kPiece);
  size_t total = 0;
  for (auto _ : state) {
    auto r = f->Open();
    total = 0;
    for (auto n = r->read(buf); n; n = r->read(buf)) {
      total += *n;
      benchmark::ClobberMemory();
    }
    (void)r->close();
  }
  if (total != d.size()) state.SkipWithError("short read");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ReaderReadBack)->Unit(benchmark::kMillisecond);

std::shared_ptr<BoundedStorage> hotStore() {
  static auto s = [] {
    auto st = NewRamStorage(1 << 20);
    auto t = st->Create("hot");
    (void)t->Write(std::span<const char>("hot key", 7));
    (void)t->Close();
    return st;
  }();
  return s;
}

void BM_GetReleaseHotKey(benchmark::State& state) {
  auto s = hotStore();
  const auto key = fenwox::oxel::SumKey("hot key");
  for (auto _ : state) {
    auto f = s->Get(key);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetReleaseHotKey)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fenwox::bench::RatioReporter reporter(58);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nScan %.0f MB/s, adler32 %.0f MB/s, ingest %.0f MB/s, read back %.0f MB/s, memcpy %.0f MB/s\n",
              reporter.megabytesPerSecond("BM_Scan"), reporter.megabytesPerSecond("BM_ZlibAdler32"),
              reporter.megabytesPerSecond("BM_TemporaryIngest/0"), reporter.megabytesPerSecond("BM_ReaderReadBack"),
              reporter.megabytesPerSecond("BM_Memcpy"));
  reporter.printRatio("Scan speed / adler32 speed (target >= 0.5)", "BM_Scan", "BM_ZlibAdler32");
  reporter.printRatio("ingest time / (Scan + 2 SHA-256) time (target <= 0.6 on 3 cores, 1.0 on 1)",
                      "BM_ScanPlusTwoSha256", "BM_TemporaryIngest/0");
  reporter.printRatio("ingest in 256 KiB writes / (Scan + 2 SHA-256) time", "BM_ScanPlusTwoSha256",
                      "BM_TemporaryIngest/262144");
  reporter.printRatio("ingest into a full store / (Scan + 2 SHA-256) time", "BM_ScanPlusTwoSha256",
                      "BM_TemporaryIngestFullStore");
  reporter.printRatio("sixteen ingests at once / (Scan + 2 SHA-256) time", "BM_ScanPlusTwoSha256",
                      "BM_SixteenIngestsAtOnce");
  reporter.printRatio("read-back speed / memcpy speed (target >= 0.5)", "BM_ReaderReadBack", "BM_Memcpy");
  benchmark::Shutdown();
  return 0;
}
