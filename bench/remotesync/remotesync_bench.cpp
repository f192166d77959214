// Benchmarks of the chunked transfer, each beside the baseline it is judged
// by, measured in the same run:
//   rebuild of 256 MiB of fresh random data, chunk data through a pipe
//                                   vs temporary ingest of the same bytes (target >= 0.8)
//   rebuild of the same file with every chunk local
//                                   vs memcpy of the same bytes (target >= 0.3),
//                                   and vs one SHA-256 pass (the file key's cost)
//   wish list and memo work, 98,304 chunks all present, per chunk
//                                   vs one store lookup (Get + release) per chunk
//   stream shuffler, 10^7 puts at n = 1, 256, 65,536, per put, with the
//   allocations counted             vs a plain ring store-and-load per step
//   a 64 MiB file 90 % of whose chunks the receiver holds (one byte changed
//   in every tenth chunk, the edit of the trade benchmark's 90 %-held
//   case): the bytes of the chunks it lacks, over the file's size
//                                   vs the bytes rsync sends for the same edit
//                                   to an rsync daemon on loopback (parity)
// Both halves and the sender run as in a transfer: the wish list in one
// task, WriteChunkData in another, the rebuild in the benchmark's thread,
// joined by pipes that hold 1 MiB, about what the sockets of a transfer
// hold; the rebuilds run over synchronous pipes as well (..._SyncPipe), the
// worst case of a hand-off per write. Every figure is timed in real time.
// The ratios are printed after the table.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/pipe.h"
#include "base/task.h"
#include "oxel/key.h"
#include "oxel/ram/storage.h"
#include "oxel/remotesync/builder.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/remotesync/chunks.h"
#include "oxel/remotesync/shuffle/shuffler.h"
#include "oxel/remotesync/sync_info.h"
#include "support/child_commands.h"
#include "support/ratio_reporter.h"
#include "support/rsync_daemon.h"

// Counts every allocation of the process, to show the shuffler makes none.
// GCC 12 takes the replaced operators' free() for a mismatch with the
// built-in new it inlines elsewhere; the pairs below are consistent.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<uint64_t> allocations{0};
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

namespace rs = fenwox::oxel::remotesync;
namespace base = fenwox::base;
using fenwox::oxel::BoundedStorage;
using fenwox::oxel::FilePtr;
using fenwox::oxel::ram::NewRamStorage;

constexpr size_t kDataSize = size_t{256} << 20;
constexpr size_t kPiece = 64 * 1024;
constexpr size_t kWishChunks = 98304;
// What the pipes of a transfer hold: about what the two ends of a TCP
// connection buffer.
constexpr size_t kSocketLikeBuffer = 1024 * 1024;

const std::vector<char>& randomData() {
  static const std::vector<char> data = [] {
    std::vector<char> d(kDataSize);
    uint64_t s = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      std::memcpy(d.data() + i, &s, 8);
    }
    return d;
  }();
  return data;
}

FilePtr ingest(BoundedStorage& s, const std::vector<char>& d) {
  auto t = s.Create("ingest");
  for (size_t i = 0; i < d.size(); i += kPiece) (void)t->Write(std::span<const char>(d.data() + i, kPiece));
  (void)t->Close();
  FilePtr f = t->File();
  t->Dispose();
  return f;
}

// One store each for the sender and the receiver, for the whole run, as a
// node has one for its lifetime.
BoundedStorage& senderStore() {
  static auto s = NewRamStorage(fenwox::oxel::ram::kProcessStoreCapacity);
  return *s;
}
BoundedStorage& receiverStore() {
  static auto s = NewRamStorage(fenwox::oxel::ram::kProcessStoreCapacity);
  return *s;
}

// The announced file: stored in the sender, its chunk list with a random
// permutation of 256 as a buyer sends it.
struct Announced {
  FilePtr file;
  rs::SyncInfo info;
};
Announced& announced() {
  static Announced a = [] {
    Announced x;
    x.file = ingest(senderStore(), randomData());
    x.info.SetChunksFromFile(*x.file);
    rs::Permutation p(256);
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), std::mt19937(42));
    x.info.SetPermutation(p);
    return x;
  }();
  return a;
}

// One transfer over pipes; returns the rebuilt file.
base::Result<FilePtr> transfer(rs::Builder& b, const Announced& a, size_t pipeCapacity) {
  auto [wishR, wishW] = base::makePipe(pipeCapacity);
  auto [dataR, dataW] = base::makePipe(pipeCapacity);
  base::Task wish = base::spawn("bench wish list", [&, w = wishW.get()] {
    rs::NopFlushWriter fw(*w);
    auto r = b.WriteWishList(fw);
    (void)(r ? w->close() : w->closeWithError(r.error()));
  });
  base::Task send = base::spawn("bench sender", [&, wr = wishR.get(), dw = dataW.get()] {
    rs::ChunksPtr chunks = rs::NewChunksOfFile(*a.file);
    base::BufferedReader in(*wr, 4096);
    rs::NopFlushWriter out(*dw);
    auto r = rs::WriteChunkData(*chunks, 0, in, a.info.Perm, out);
    (void)(r ? dw->close() : dw->closeWithError(r.error()));
    (void)(r ? wr->close() : wr->closeWithError(r.error()));
  });
  auto f = b.ReconstructFileFromRequestedChunks(*dataR);
  (void)dataR->close();
  wish.join();
  send.join();
  return f;
}

void BM_TemporaryIngest(benchmark::State& state) {
  const auto& d = randomData();
  auto& r = receiverStore();
  for (auto _ : state) {
    FilePtr f = ingest(r, d);
    state.PauseTiming();
    f->Dispose();
    r.FreeCache();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_TemporaryIngest)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rebuilds of the announced file; `allLocal`: the receiver holds it already
// (every chunk local, nothing sent), else it starts each run empty.
void rebuildRuns(benchmark::State& state, bool allLocal, size_t pipeCapacity) {
  auto& a = announced();
  auto& r = receiverStore();
  r.FreeCache();
  FilePtr local = allLocal ? ingest(r, randomData()) : nullptr;
  for (auto _ : state) {
    rs::Builder b(r, a.info, rs::kShuffledQueueCapacity, "bench");
    auto f = transfer(b, a, pipeCapacity);
    if (!f || (*f)->Key() != a.file->Key()) state.SkipWithError("rebuild failed");
    state.PauseTiming();
    if (f) (*f)->Dispose();
    b.Dispose();
    if (!allLocal) r.FreeCache();
    state.ResumeTiming();
  }
  if (local) local->Dispose();
  r.FreeCache();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

void BM_RebuildFresh(benchmark::State& state) { rebuildRuns(state, false, kSocketLikeBuffer); }
BENCHMARK(BM_RebuildFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RebuildAllLocal(benchmark::State& state) { rebuildRuns(state, true, kSocketLikeBuffer); }
BENCHMARK(BM_RebuildAllLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RebuildFresh_SyncPipe(benchmark::State& state) { rebuildRuns(state, false, 0); }
BENCHMARK(BM_RebuildFresh_SyncPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RebuildAllLocal_SyncPipe(benchmark::State& state) { rebuildRuns(state, true, 0); }
BENCHMARK(BM_RebuildAllLocal_SyncPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file's key is the SHA-256 of all its bytes, which the receiver must
// compute whatever it holds: one pass is the ceiling of any rebuild.
void BM_Sha256Pass(benchmark::State& state) {
  const auto& d = randomData();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fenwox::oxel::SumKey(std::span<const char>(d.data(), d.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}
// Timed in real time, as the rebuilds are: on a busy machine a figure in
// processor time would not be comparable with them.
BENCHMARK(BM_Sha256Pass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  const auto& d = randomData();
  std::vector<char> dst(d.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), d.data(), d.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// 98,304 distinct small chunks, all held by the receiver.
struct ManyChunks {
  std::vector<FilePtr> held;
  rs::SyncInfo info;
};
ManyChunks& manyChunks() {
  static ManyChunks m = [] {
    ManyChunks x;
    auto& r = receiverStore();
    for (size_t i = 0; i < kWishChunks; ++i) {
      std::string c = "chunk number " + std::to_string(i);
      auto t = r.Create("many");
      (void)t->Write(std::span<const char>(c.data(), c.size()));
      (void)t->Close();
      x.held.push_back(t->File());
      t->Dispose();
      x.info.Chunks.push_back(rs::ChunkInfo{x.held.back()->Key(), static_cast<int64_t>(c.size())});
    }
    rs::Permutation p(256);
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), std::mt19937(7));
    x.info.SetPermutation(p);
    return x;
  }();
  return m;
}

class DiscardFlushWriter final : public rs::FlushWriter {
 public:
  base::Result<void> write(std::span<const char> data) override {
    bytes += data.size();
    return base::ok();
  }
  base::Result<void> Flush() override { return base::ok(); }
  size_t bytes = 0;
};

// The wish-list half alone: lookups, memos with their references, the queue
// (large enough to need no reader) and the bits; Dispose releases the memos.
void BM_WishListAllPresent(benchmark::State& state) {
  auto& m = manyChunks();
  for (auto _ : state) {
    rs::Builder b(receiverStore(), m.info, m.info.Chunks.size() + 256, "wish");
    DiscardFlushWriter w;
    if (!b.WriteWishList(w)) state.SkipWithError("wish list failed");
    b.Dispose();
    if (w.bytes != (kWishChunks + 255 + 7) / 8) state.SkipWithError("wrong wish list length");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWishChunks));
}
BENCHMARK(BM_WishListAllPresent)->Unit(benchmark::kMillisecond);

void BM_StoreLookupPerChunk(benchmark::State& state) {
  auto& m = manyChunks();
  auto& r = receiverStore();
  for (auto _ : state) {
    for (const auto& c : m.info.Chunks) {
      auto f = r.Get(c.Key);
      benchmark::DoNotOptimize(f);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWishChunks));
}
BENCHMARK(BM_StoreLookupPerChunk)->Unit(benchmark::kMillisecond);

constexpr size_t kPuts = 10'000'000;

void BM_ShufflerPuts(benchmark::State& state) {
  rs::Permutation p(static_cast<size_t>(state.range(0)));
  std::iota(p.begin(), p.end(), 0);
  std::shuffle(p.begin(), p.end(), std::mt19937(3));
  int64_t sum = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    auto s = rs::shuffle::NewStreamShuffler<rs::ChunkInfo>(p, rs::EmptyChunkInfo, [&](std::optional<rs::ChunkInfo> c) {
      sum += c->Size;
      return base::ok();
    });
    rs::ChunkInfo ci;
    uint64_t before = allocations.load();
    for (size_t i = 0; i < kPuts; ++i) {
      ci.Size = static_cast<int64_t>(i & 0xffff);
      (void)s.Put(ci);
    }
    allocs = allocations.load() - before;
    (void)s.End();
  }
  benchmark::DoNotOptimize(sum);
  state.counters["allocs_per_put"] = static_cast<double>(allocs) / kPuts;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPuts));
}
BENCHMARK(BM_ShufflerPuts)->Arg(1)->Arg(256)->Arg(65536)->Unit(benchmark::kMillisecond);

// The floor of any ring: one store and one load of a value per step.
void BM_PlainRing(benchmark::State& state) {
  std::vector<rs::ChunkInfo> ring(256);
  int64_t sum = 0;
  for (auto _ : state) {
    rs::ChunkInfo ci;
    for (size_t i = 0; i < kPuts; ++i) {
      ci.Size = static_cast<int64_t>(i & 0xffff);
      ring[(i * 7) & 255] = ci;
      sum += ring[i & 255].Size;
    }
    benchmark::DoNotOptimize(ring.data());
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPuts));
}
BENCHMARK(BM_PlainRing)->Unit(benchmark::kMillisecond);

// The trade benchmark's 90 %-held work: 64 MiB from its generator, and the
// same with one byte in the middle of every tenth chunk changed.
void BM_MostlyHeldVsRsync(benchmark::State& state) {
  if (!fenwox::bench::have("rsync")) return state.SkipWithError("rsync is not installed (scripts/install-deps)");
  const size_t size = 64 << 20;
  std::string first(size, '\0');
  std::mt19937_64 gen(1);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(&first[i], &v, 8);
  }
  auto store = NewRamStorage(fenwox::oxel::ram::kProcessStoreCapacity);
  auto t = store->Create("held");
  (void)t->Write(first);
  (void)t->Close();
  std::vector<int64_t> sizes;
  for (auto it = t->File()->Chunks(); it->Next();) sizes.push_back(it->Size());
  t->Dispose();
  std::string second = first;
  int64_t at = 0, lacking = 0;
  for (size_t i = 0; i < sizes.size(); at += sizes[i], ++i) {
    if (i % 10 != 5) continue;
    second[static_cast<size_t>(at + sizes[i] / 2)] ^= 0x5a;
    lacking += sizes[i];
  }
  char dirTemplate[] = "/tmp/fenwox-rsync-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return state.SkipWithError("no scratch folder");
  const std::string dir = dirTemplate;
  std::ofstream(dir + "/first.bin", std::ios::binary) << first;
  std::ofstream(dir + "/second.bin", std::ios::binary) << second;
  double rsyncRatio = 0;
  {
    fenwox::bench::RsyncDaemon rsync(dir);
    for (auto _ : state) {
      rsync.remove("held");
      auto whole = rsync.send(dir + "/first.bin", "held");
      auto delta = rsync.send(dir + "/second.bin", "held");
      if (whole.bytesSent < 0 || delta.bytesSent < 0) return state.SkipWithError("rsync failed");
      rsyncRatio = static_cast<double>(delta.bytesSent) / static_cast<double>(size);
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["chunks"] = static_cast<double>(sizes.size());
  state.counters["lacking_chunks_ratio"] = static_cast<double>(lacking) / static_cast<double>(size);
  state.counters["rsync_ratio"] = rsyncRatio;
}
BENCHMARK(BM_MostlyHeldVsRsync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fenwox::bench::RatioReporter reporter(66);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\ningest %.0f MB/s, rebuild fresh %.0f MB/s, rebuild all local %.0f MB/s, SHA-256 %.0f MB/s, memcpy %.0f MB/s\n",
      reporter.megabytesPerSecond("BM_TemporaryIngest"), reporter.megabytesPerSecond("BM_RebuildFresh"),
      reporter.megabytesPerSecond("BM_RebuildAllLocal"), reporter.megabytesPerSecond("BM_Sha256Pass"),
      reporter.megabytesPerSecond("BM_Memcpy"));
  std::printf("wish list + memos %.1f ns per chunk, store lookup %.1f ns per chunk\n",
              reporter.nanosecondsEach("BM_WishListAllPresent"), reporter.nanosecondsEach("BM_StoreLookupPerChunk"));
  std::printf("shuffler %.2f / %.2f / %.2f ns per put (n = 1 / 256 / 65536), plain ring %.2f ns per step\n",
              reporter.nanosecondsEach("BM_ShufflerPuts/1"), reporter.nanosecondsEach("BM_ShufflerPuts/256"),
              reporter.nanosecondsEach("BM_ShufflerPuts/65536"), reporter.nanosecondsEach("BM_PlainRing"));
  reporter.printRatio("rebuild fresh speed / temporary ingest speed (target >= 0.8)", "BM_RebuildFresh",
                      "BM_TemporaryIngest");
  reporter.printRatio("rebuild all-local speed / memcpy speed (target >= 0.3)", "BM_RebuildAllLocal", "BM_Memcpy");
  reporter.printRatio("rebuild all-local speed / one SHA-256 pass (the ceiling)", "BM_RebuildAllLocal",
                      "BM_Sha256Pass");
  reporter.printRatio("rebuild all-local speed / temporary ingest speed", "BM_RebuildAllLocal", "BM_TemporaryIngest");
  std::printf("over synchronous pipes: rebuild fresh %.0f MB/s, rebuild all local %.0f MB/s\n",
              reporter.megabytesPerSecond("BM_RebuildFresh_SyncPipe"),
              reporter.megabytesPerSecond("BM_RebuildAllLocal_SyncPipe"));
  reporter.printRatio("synchronous pipes: rebuild fresh speed / temporary ingest speed", "BM_RebuildFresh_SyncPipe",
                      "BM_TemporaryIngest");
  reporter.printRatio("synchronous pipes: rebuild all-local speed / memcpy speed", "BM_RebuildAllLocal_SyncPipe",
                      "BM_Memcpy");
  reporter.printRatio("synchronous pipes: rebuild all-local speed / one SHA-256 pass", "BM_RebuildAllLocal_SyncPipe",
                      "BM_Sha256Pass");
  reporter.printRatio("wish list per-chunk time / store lookup per-chunk time", "BM_StoreLookupPerChunk",
                      "BM_WishListAllPresent");
  reporter.printRatio("shuffler put time at n=65536 / at n=1 (constant time: ~1)", "BM_ShufflerPuts/1",
                      "BM_ShufflerPuts/65536");
  benchmark::Shutdown();
  return 0;
}
