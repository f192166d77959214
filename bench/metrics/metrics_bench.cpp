// The cost of counting on the data path: a write through CountingWriter
// beside the same write without it (the baseline, measured in the same run:
// a memcpy into a buffer, as a pipe or a store temporary takes the bytes),
// for the piece sizes the transfers use; and one relaxed add on a counter
// that 1 or 4 threads share, beside an add on a counter of each thread's own.
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/stream.h"
#include "metrics/counting_stream.h"
#include "metrics/registry.h"

namespace {

using fenwox::metrics::Counter;

// Takes every write into a buffer, as the next stage of a transfer would.
class CopySink : public fenwox::base::Writer {
 public:
  explicit CopySink(size_t n) : buffer_(n) {}
  fenwox::base::Result<void> write(std::span<const char> data) override {
    std::memcpy(buffer_.data(), data.data(), data.size());
    benchmark::ClobberMemory();
    return fenwox::base::ok();
  }

 private:
  std::vector<char> buffer_;
};

void writes(benchmark::State& state, bool counted) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> data(piece, 'x');
  CopySink sink(piece);
  Counter& counter = fenwox::metrics::processRegistry().counter("bench_bytes_total", "Bench.");
  fenwox::metrics::CountingWriter countingWriter(sink, counter);
  fenwox::base::Writer& w = counted ? static_cast<fenwox::base::Writer&>(countingWriter) : sink;
  for (auto _ : state) {
    auto r = w.write(data);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece));
}

void BM_WritePlain(benchmark::State& state) { writes(state, false); }
void BM_WriteCounted(benchmark::State& state) { writes(state, true); }
BENCHMARK(BM_WritePlain)->Arg(4096)->Arg(65536);
BENCHMARK(BM_WriteCounted)->Arg(4096)->Arg(65536);

Counter shared;
std::array<Counter, 64> own;  // a thread's counter is own[8 * thread]

void BM_AddShared(benchmark::State& state) {
  for (auto _ : state) shared.add(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddShared)->Threads(1)->Threads(4);

void BM_AddOwn(benchmark::State& state) {
  // Counters 8 apart (64 bytes): each thread's sits on a cache line of its own.
  Counter& mine = own[static_cast<size_t>(state.thread_index()) * 8];
  for (auto _ : state) mine.add(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddOwn)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
