// Throughput of the multipart reader on one 256 MiB file part and of the
// flushing gzip compressor with 8 KiB writes, each beside its baseline from
// the same run: memcpy and a plain read of the same source for the reader,
// plain zlib deflate of the same data for the compressor.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "net/gzip/gzip.h"
#include "net/message/multipart_reader.h"

namespace {

using namespace fenwox;

// A whole number of patterns (256 of 1 MiB) and of reads (4096 of kReadSize). The memcpy loop
// counts on the latter to move exactly this many bytes.
constexpr uint64_t kPartSize = 256ull << 20;
constexpr size_t kReadSize = 64 * 1024;

// Work data: uniformly random bytes, so CR, LF and '-' appear as often as in
// compressed or encrypted work; a delimiter "\r\n--b" inside would be removed.
const std::string& pattern() {
  static const std::string p = [] {
    std::mt19937_64 rng(42);
    std::string s(1 << 20, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    // Each pass breaks one match by overwriting its CR. An 'x' cannot start or complete another
    // match, so the search from the front runs out of matches and ends.
    for (size_t at; (at = s.find("\r\n--b")) != std::string::npos;) s[at] = 'x';
    return s;
  }();
  return p;
}

// A body with one file part of kPartSize bytes, produced by copying from the pattern.
class BodySource : public base::Reader {
 public:
  // Unframed, head_ and tail_ stay empty, so read() yields the kPartSize part bytes and nothing
  // else.
  explicit BodySource(bool framed) {
    if (framed) {
      head_ = "--b\r\nContent-Disposition: form-data; name=\"work\"; filename=\"workfile.bin\"\r\n\r\n";
      tail_ = "\r\n--b--\r\n";
    }
  }
  // Serves head, part and tail in turn, chosen by pos_ alone. A call never crosses from one region
  // into the next, so short reads are normal: the first framed read into a 64 KiB buffer returns
  // just the head. End of data is an ErrEOF failure, not a count of 0.
  base::Result<size_t> read(std::span<char> buf) override {
    uint64_t total = head_.size() + kPartSize + tail_.size();
    if (pos_ == total) return base::fail(base::ErrEOF);
    if (pos_ < head_.size()) return copy(buf, head_, pos_);
    if (pos_ >= head_.size() + kPartSize) return copy(buf, tail_, pos_ - head_.size() - kPartSize);
    uint64_t off = pos_ - head_.size();
    size_t at = static_cast<size_t>(off % pattern().size());
    // The smallest of the room in the buffer, the rest of the part and the rest of the pattern. At
    // off = 1 MiB - 10 the copy is 10 bytes at most, and the next one starts again at the
    // pattern's front.
    size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), kPartSize - off, pattern().size() - at}));
    std::memcpy(buf.data(), pattern().data() + at, n);
    pos_ += n;
    return n;
  }

 private:
  // Needs at < s.size(), or the subtraction wraps; the range checks in read() ensure it.
  size_t copy(std::span<char> buf, std::string_view s, uint64_t at) {
    size_t n = std::min(buf.size(), s.size() - static_cast<size_t>(at));
    std::memcpy(buf.data(), s.data() + at, n);
    pos_ += n;
    return n;
  }
  std::string head_, tail_;
  uint64_t pos_ = 0;
};

void BM_Memcpy256MiB(benchmark::State& state) {
  std::vector<char> dst(kReadSize);
  for (auto _ : state) {
    for (uint64_t off = 0; off < kPartSize; off += kReadSize) {
      // The pattern is 16 reads long, so an offset that is a multiple of kReadSize leaves a full
      // read before its end. Sizes that do not divide evenly would read past it.
      std::memcpy(dst.data(), pattern().data() + off % pattern().size(), kReadSize);
      benchmark::DoNotOptimize(dst.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartSize));
}

void BM_PlainSourceRead256MiB(benchmark::State& state) {
  std::vector<char> buf(kReadSize);
  for (auto _ : state) {
    // A source cannot be rewound, so every iteration needs a new one.
    BodySource src(false);
    uint64_t got = 0;
    while (auto n = src.read(buf)) got += *n;
    // The loop above stops on any error, not just at the end of data; the byte count tells the two
    // apart.
    if (got != kPartSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartSize));
}

void BM_MultipartRead256MiB(benchmark::State& state) {
  std::vector<char> buf(kReadSize);
  for (auto _ : state) {
    BodySource src(true);
    // The boundary must match the "--b" lines of BodySource and the sequence that pattern()
    // removes.
    net::message::MultipartReader r(src, "b");
    auto p = r.NextPart();
    if (!p) {
      state.SkipWithError("no part");
      break;
    }
    uint64_t got = 0;
    while (auto n = (*p)->read(buf)) got += *n;
    // Besides the count, the reader must report the end of the body after the part, so the closing
    // delimiter is parsed too.
    if (got != kPartSize || !r.NextPart().error().is(base::ErrEOF)) state.SkipWithError("bad part");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPartSize));
}

// Compressible chunk data: text made of words drawn from a small vocabulary.
const std::string& chunkData() {
  static const std::string d = [] {
    static constexpr const char* kWords[] = {"market", "bid", "seller", "buyer", "chunk", "work", "result", "key",
                                             "transaction", "price", "mBTC", "1.5", "worker", "receipt", "hash", "node"};
    std::mt19937 rng(7);
    std::string s;
    s.reserve(32 << 20);
    while (s.size() < (32u << 20)) {
      // 16 is the length of kWords; change both together.
      s += kWords[rng() % 16];
      s.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    // The last word may overshoot; cutting to exactly 32 MiB keeps the data a whole number of
    // kWrite pieces, so no loop needs a shorter last write.
    s.resize(32 << 20);
    return s;
  }();
  return d;
}

constexpr size_t kWrite = 8 * 1024;

void BM_PlainZlibDeflate8KiB(benchmark::State& state) {
  const auto& data = chunkData();
  std::vector<char> out(64 * 1024);
  for (auto _ : state) {
    z_stream zs{};
    // Adding 16 to the window bits selects a gzip wrapper instead of a zlib one.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    size_t produced = 0;
    for (size_t off = 0; off < data.size(); off += kWrite) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + off));
      zs.avail_in = kWrite;
      int flush = off + kWrite >= data.size() ? Z_FINISH : Z_NO_FLUSH;
      // A full output buffer may mean that more is pending, so deflate runs again until it leaves
      // room. The output is overwritten each time; only its size counts.
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, flush);
        produced += out.size() - zs.avail_out;
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    state.counters["ratio"] = static_cast<double>(produced) / static_cast<double>(data.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunkData().size()));
}

void compressorRun(benchmark::State& state, bool flushing) {
  const auto& data = chunkData();
  for (auto _ : state) {
    base::DiscardWriter sink;
    auto c = flushing ? net::gzip::NewFlushingCompressor(sink) : net::gzip::NewCompressor(sink);
    for (size_t off = 0; off < data.size(); off += kWrite) {
      if (!c->write(std::span<const char>(data.data() + off, kWrite))) state.SkipWithError("write failed");
    }
    // Closed before sink.count is read, so that whatever close still writes is part of the ratio.
    if (!c->close()) state.SkipWithError("close failed");
    state.counters["ratio"] = static_cast<double>(sink.count) / static_cast<double>(data.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunkData().size()));
}

void BM_FlushingCompressor8KiB(benchmark::State& state) { compressorRun(state, true); }
void BM_Compressor8KiB(benchmark::State& state) { compressorRun(state, false); }

BENCHMARK(BM_Memcpy256MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSourceRead256MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultipartRead256MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainZlibDeflate8KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compressor8KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlushingCompressor8KiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
