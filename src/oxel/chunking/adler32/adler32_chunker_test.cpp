#include "oxel/chunking/adler32/adler32_chunker.h"

#include "oxel/chunking/adler32/boundary.h"
#include "oxel/chunking/adler32/reference_chunker.h"

#include <zlib.h>

#include <random>

#include <fmt/format.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fenwox::oxel::chunking::adler32 {
namespace {

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

uint32_t zlibAdler(const unsigned char* p, size_t n) {
  return static_cast<uint32_t>(::adler32(::adler32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// Chunk lengths from feeding `data` in pieces of `piece` bytes (0: one call).
std::vector<size_t> cut(const std::string& data, size_t piece) {
  Adler32Chunker c;
  std::vector<size_t> lengths;
  size_t current = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t len = piece == 0 ? data.size() - pos : std::min(piece, data.size() - pos);
    std::span<const char> in(data.data() + pos, len);
    while (!in.empty()) {
      size_t k = c.Scan(in);
      current += k;
      if (k < in.size()) {
        lengths.push_back(current);
        current = 0;
      }
      in = in.subspan(k);
    }
    pos += len;
  }
  if (current > 0) lengths.push_back(current);
  return lengths;
}

// An independent reference: the checksum of each 48-byte window recomputed
// from scratch with zlib, boundaries tested as the chunker defines them.
std::vector<size_t> referenceCut(const std::string& data, int64_t minimum = kMinimumChunk) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::vector<size_t> lengths;
  size_t start = 0;
  int64_t n = 0;
  for (size_t j = 0; j < data.size(); ++j) {
    ++n;
    if (n <= static_cast<int64_t>(kWindowLength)) continue;
    uint32_t sum = zlibAdler(p + j + 1 - kWindowLength, kWindowLength);
    if ((n > minimum && sum % kBoundaryModulus == kBoundaryRemainder) || n > kMaximumChunk) {
      lengths.push_back(j - start);
      start = j;
      n = 1;  // the triggering byte starts the next chunk
    }
  }
  if (start < data.size()) lengths.push_back(data.size() - start);
  return lengths;
}

TEST(Adler32ChecksumTest, PushBackMatchesZlib) {
  for (size_t n : {0, 1, 48, 5551, 5552, 5553, 20000}) {
    std::string s = randomBytes(n, static_cast<uint32_t>(n));
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    EXPECT_EQ(pushBack(1, {p, n}), zlibAdler(p, n)) << n;
  }
  std::string ff(20000, '\xff');
  auto* p = reinterpret_cast<const unsigned char*>(ff.data());
  EXPECT_EQ(pushBack(1, {p, ff.size()}), zlibAdler(p, ff.size()));
}

TEST(Adler32ChecksumTest, PopFrontRemovesLeadingBytes) {
  struct Case {
    size_t removed, kept;
  };
  for (Case c : {Case{1, 47}, Case{47, 1}, Case{48, 0}, Case{256, 10}, Case{257, 300}, Case{1000, 5}}) {
    for (uint32_t seed : {1u, 2u}) {
      std::string s = randomBytes(c.removed + c.kept, seed);
      if (seed == 2) s.assign(s.size(), '\xff');
      auto* p = reinterpret_cast<const unsigned char*>(s.data());
      uint32_t full = pushBack(1, {p, s.size()});
      EXPECT_EQ(popFront(full, {p, c.removed}, s.size()), zlibAdler(p + c.removed, c.kept)) << c.removed << "+" << c.kept;
    }
  }
}

TEST(Adler32ChunkerTest, ZerosAreCutOnlyAtTheMaximum) {
  // The Adler-32 of 48 zero bytes is 3,145,729, which is 385 modulo 8191.
  std::string zeros(300000, '\0');
  EXPECT_EQ(zlibAdler(reinterpret_cast<const unsigned char*>(zeros.data()), 48), 3145729u);
  EXPECT_EQ(cut(zeros, 0), (std::vector<size_t>{131072, 131072, 37856}));
}

TEST(Adler32ChunkerTest, BoundariesMatchTheReferenceAndLimits) {
  std::string data = randomBytes(1 << 20, 7);
  // A long run of equal bytes in the middle forces maximum-length cuts there.
  data.replace(300000, 400000, std::string(400000, 'x'));
  // High bytes make the largest sums.
  data += std::string(3000, '\xff') + randomBytes(20000, 8);
  const auto reference = referenceCut(data);
  // With and without the vector instructions, in one call and in pieces.
  for (bool vector : {true, false}) {
    setVectorScan(vector);
    for (size_t piece : {size_t{0}, size_t{5}, size_t{4099}}) {
      EXPECT_EQ(cut(data, piece), reference) << "vector " << vector << ", pieces of " << piece;
    }
  }
  setVectorScan(true);
  auto lengths = cut(data, 0);
  ASSERT_GT(lengths.size(), 50u);
  size_t forced = 0;
  for (size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GE(lengths[i], 128u);
    EXPECT_LE(lengths[i], 131072u);
    forced += lengths[i] == 131072;
  }
  EXPECT_GE(forced, 2u);
}

TEST(Adler32ChunkerTest, BoundariesDoNotDependOnPieceSizes) {
  std::string data = randomBytes(600000, 11) + std::string(200000, '\0') + randomBytes(1000, 12);
  auto whole = cut(data, 0);
  for (size_t piece : {1, 47, 48, 49, 1000, 65536}) {
    EXPECT_EQ(cut(data, piece), whole) << "pieces of " << piece;
  }
}

TEST(Adler32ChunkerTest, ShortInputsNeverYieldABoundary) {
  // Without the minimum, about 1% of these 128-byte inputs would be cut; the
  // reference with a lower minimum shows that such inputs are among them.
  size_t wouldCut = 0;
  for (uint32_t seed = 0; seed < 3000; ++seed) {
    std::string s = randomBytes(128, seed);
    Adler32Chunker c;
    ASSERT_EQ(c.Scan(s), 128u) << seed;
    wouldCut += referenceCut(s, 48).size() > 1;
  }
  EXPECT_GT(wouldCut, 0u);
}

TEST(Adler32ChunkerTest, BoundaryResetsStateAndRescansTheTriggeringByte) {
  std::string data = randomBytes(200000, 3);
  Adler32Chunker c;
  size_t k = c.Scan(data);
  ASSERT_LT(k, data.size());
  EXPECT_TRUE(c.initial());
  // The triggering byte starts the next chunk: scanning from k agrees with
  // a fresh chunker on the same bytes, and a non-empty input never yields 0.
  std::span<const char> rest(data.data() + k, data.size() - k);
  size_t k2 = c.Scan(rest);
  Adler32Chunker fresh;
  EXPECT_EQ(k2, fresh.Scan(rest));
  EXPECT_GT(k2, 0u);
  EXPECT_EQ(c.checksum(), fresh.checksum());
  // The checksum mid-chunk is the Adler-32 of the last 48 bytes.
  Adler32Chunker part;
  std::span<const char> first(data.data(), 100);
  ASSERT_EQ(part.Scan(first), 100u);
  EXPECT_EQ(part.checksum(), zlibAdler(reinterpret_cast<const unsigned char*>(data.data()) + 52, 48));
  EXPECT_EQ(part.scanned(), 100);
}

// A chunker resumed after a run of bytes without a boundary behaves like
// one that scanned them: same checksum, same count, same next boundaries.
TEST(Adler32ChunkerTest, ResumeAfterEqualsScanningTheChunk) {
  const std::string random = randomBytes(400000, 11);
  const std::string zeros(300000, '\0');
  struct Case {
    const std::string* data;
    size_t from, length;
  } cases[] = {
      {&random, 0, 1},   {&random, 0, 47},     {&random, 0, 48},  {&random, 5, 49},    {&random, 0, 128},
      {&random, 0, 129}, {&zeros, 0, 1000},    {&zeros, 0, 131071}, {&zeros, 0, 131072},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Every chunk the chunker finds in the random data, at its place.
  size_t pos = 0;
  for (size_t len : cut(random, 0)) {
    if (pos + len < random.size()) all.push_back({&random, pos, len});
    pos += len;
  }
  ASSERT_GT(all.size(), 20u);
  for (const Case& c : all) {
    std::span<const char> chunk(c.data->data() + c.from, c.length);
    std::span<const char> after(c.data->data() + c.from + c.length, c.data->size() - c.from - c.length);
    Adler32Chunker scanned;
    ASSERT_EQ(scanned.Scan(chunk), chunk.size()) << c.from << "+" << c.length;
    Adler32Chunker resumed;
    (void)resumed.Scan(std::span<const char>(random.data(), 1000));  // any earlier state is replaced
    resumed.resumeAfter(chunk);
    EXPECT_EQ(resumed.checksum(), scanned.checksum()) << c.from << "+" << c.length;
    EXPECT_EQ(resumed.scanned(), scanned.scanned());
    // The same continuation, in one call and byte by byte at the start.
    Adler32Chunker resumedBytewise = resumed;
    EXPECT_EQ(resumed.Scan(after), scanned.Scan(after)) << c.from << "+" << c.length;
    EXPECT_EQ(resumed.checksum(), scanned.checksum());
    Adler32Chunker scannedBytewise;
    (void)scannedBytewise.Scan(chunk);
    for (size_t i = 0; i < 60; ++i) {
      std::span<const char> one = after.subspan(i, 1);
      const size_t want = scannedBytewise.Scan(one);
      ASSERT_EQ(resumedBytewise.Scan(one), want) << c.from << "+" << c.length << " byte " << i;
      if (want == 0) break;  // a boundary right there: both are initial again
    }
  }
  Adler32Chunker c;
  std::string tooLong(131073, 'x');
  EXPECT_THROW(c.resumeAfter(tooLong), std::logic_error);
}

// The scan and its reference in step, call by call: the same boundaries,
// checksums and counts. `pieces` cycles through the call sizes.
void expectSameAsReference(const std::string& data, const std::vector<size_t>& pieces, const std::string& what) {
  Adler32Chunker c;
  ReferenceChunker r;
  size_t pos = 0, call = 0, boundaries = 0;
  while (pos < data.size()) {
    const size_t len = std::min(pieces[call++ % pieces.size()], data.size() - pos);
    std::span<const char> in(data.data() + pos, len);
    while (!in.empty()) {
      const size_t k = c.Scan(in);
      ASSERT_EQ(k, r.Scan(in)) << what << " at " << pos;
      ASSERT_EQ(c.checksum(), r.checksum()) << what << " at " << pos;
      ASSERT_EQ(c.scanned(), r.scanned()) << what << " at " << pos;
      boundaries += k < in.size();
      pos += k;
      in = in.subspan(k);
    }
  }
  EXPECT_GT(boundaries, 0u) << what;
}

// 48 bytes whose window hits the boundary test: repeated, they hit every 48
// positions, in every lane of the vector scan at once.
std::string hittingWindow() {
  for (uint32_t seed = 0;; ++seed) {
    std::string w = randomBytes(kWindowLength, seed);
    uint32_t a, b;
    detail::windowSums(reinterpret_cast<const unsigned char*>(w.data()), a, b);
    if (detail::hitsRemainder(a, b)) return w;
  }
}

TEST(Adler32ChunkerTest, ScanAgreesWithTheReferenceScan) {
  std::string dense;
  const std::string w = hittingWindow();
  while (dense.size() < 300000) dense += w;
  std::string mixed = randomBytes(400000, 21);
  mixed.replace(100000, 50000, std::string(50000, '\xff'));
  mixed.replace(200000, 30000, dense.substr(0, 30000));
  const struct {
    const char* name;
    const std::string* data;
  } inputs[] = {{"dense hits", &dense}, {"mixed", &mixed}};
  const std::vector<std::vector<size_t>> pieces = {
      {size_t{1} << 30}, {1}, {47, 48, 49}, {1151, 1152, 1153, 5}, {65536}, {8, 3000, 131072}};
  for (bool vector : {true, false}) {
    setVectorScan(vector);
    for (const auto& in : inputs) {
      for (const auto& p : pieces) {
        expectSameAsReference(*in.data, p, fmt::format("{}, pieces of {}, vector {}", in.name, p.front(), vector));
      }
    }
  }
  setVectorScan(true);
}

TEST(Adler32ChunkerTest, VectorQuotientIsExact) { EXPECT_TRUE(detail::quotientVectorExact()); }

TEST(Adler32ChunkerTest, EmptyInputChangesNothing) {
  Adler32Chunker c;
  EXPECT_EQ(c.Scan({}), 0u);
  EXPECT_TRUE(c.initial());
  std::string data = randomBytes(70, 5);
  ASSERT_EQ(c.Scan(data), 70u);
  uint32_t sum = c.checksum();
  EXPECT_EQ(c.Scan({}), 0u);
  EXPECT_EQ(c.checksum(), sum);
  EXPECT_EQ(c.scanned(), 70);
}

}  // namespace
}  // namespace fenwox::oxel::chunking::adler32
