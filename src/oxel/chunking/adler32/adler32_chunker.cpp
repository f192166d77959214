#include "oxel/chunking/adler32/adler32_chunker.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "oxel/chunking/adler32/boundary.h"

namespace fenwox::oxel::chunking::adler32 {

namespace {
// The largest run of bytes after which the Adler-32 sums cannot overflow 32 bits.
constexpr size_t kNMax = 5552;
// A multiple of the modulus that keeps the sums non-negative while up to 256
// bytes are removed in unsigned 32-bit arithmetic.
constexpr uint32_t kPopBias = 65521u * 65550u;
constexpr size_t kPopBlock = 256;
}  // namespace

uint32_t pushBack(uint32_t adler, std::span<const unsigned char> bytes) {
  uint32_t a = adler & 0xffff;
  uint32_t b = adler >> 16;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t end = std::min(bytes.size(), i + kNMax);
    for (; i < end; ++i) {
      a += bytes[i];
      b += a;
    }
    a %= kAdlerModulus;
    b %= kAdlerModulus;
  }
  return b << 16 | a;
}

uint32_t popFront(uint32_t adler, std::span<const unsigned char> bytes, size_t windowLength) {
  uint32_t a = adler & 0xffff;
  uint32_t b = adler >> 16;
  uint32_t m = static_cast<uint32_t>(windowLength % kAdlerModulus);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t block = std::min(bytes.size() - i, kPopBlock);
    if (m != 0) block = std::min<size_t>(block, m);
    a += kPopBias;
    b += kPopBias;
    for (size_t end = i + block; i < end; ++i) {
      uint32_t f = bytes[i];
      a -= f;
      b -= m * f + 1;
      --m;
    }
    a %= kAdlerModulus;
    b %= kAdlerModulus;
    m %= kAdlerModulus;
  }
  return b << 16 | a;
}

bool Adler32Chunker::initial() const {
  return a_ == 1 && n_ == 0 && p_ == 0 && std::all_of(window_.begin(), window_.end(), [](unsigned char c) { return c == 0; });
}

void Adler32Chunker::reset() {
  a_ = 1;
  n_ = 0;
  p_ = 0;
  window_.fill(0);
}

void Adler32Chunker::resumeAfter(std::span<const char> chunk) {
  if (static_cast<int64_t>(chunk.size()) > kMaximumChunk) throw std::logic_error("resumeAfter: longer than a chunk");
  reset();
  // While the window fills, p equals n; once full, the ring starts with the
  // oldest byte at 0. The checksum is the Adler-32 of the window either way.
  const size_t w = std::min(chunk.size(), kWindowLength);
  const auto* tail = reinterpret_cast<const unsigned char*>(chunk.data() + chunk.size() - w);
  a_ = pushBack(1, {tail, w});
  std::memcpy(window_.data(), tail, w);
  n_ = static_cast<int64_t>(chunk.size());
  p_ = w == kWindowLength ? 0 : w;
}

namespace {

using namespace detail;

std::atomic<bool> vectorScanEnabled{true};

#if defined(__x86_64__)
// The first hit of the boundary test, eight stretches at a time. Since the
// sums over a full window depend on the window's 48 bytes alone, positions
// far apart can be tested side by side: a block of 8 × kLaneSteps positions
// is cut into eight stretches, one per vector lane, each started from the
// exact sums of the window before it, and every lane then rolls its own
// stretch one position per step (two additions each, as the scalar scan
// does), with no chain between lanes. The lanes' bytes come by a transpose
// of 32-byte loads, four steps' bytes to a 32-bit lane. A step whose lanes hit (rare: once in 8,191 positions) is
// settled by the scalar test, and the first hit of the block is the
// lowest of its positions.
// A lane's stretch and the window before it are whole loads of 32 bytes.
constexpr size_t kLaneSteps = 144;
constexpr size_t kLaneBlock = 8 * kLaneSteps;
constexpr size_t kLaneLoads = (kLaneSteps + kWindowLength) / 32;
static_assert((kLaneSteps + kWindowLength) % 32 == 0 && kLaneSteps % 4 == 0);

// The exact sums of the window of 48 bytes at `w`, in vector instructions:
// the sum by sums of absolute differences, the weighted sum by multiply-adds
// with the weights 48 down to 1.
__attribute__((target("avx2"))) inline void windowSumsVector(const unsigned char* w, uint32_t& a, uint32_t& b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i w0 = _mm_setr_epi8(48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
  const __m128i w1 = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w2 = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16));
  const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 32));
  __m128i s = _mm_add_epi64(_mm_add_epi64(_mm_sad_epu8(v0, zero), _mm_sad_epu8(v1, zero)), _mm_sad_epu8(v2, zero));
  s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
  // Each pair of products is at most 2 · 255 · 48, within 16 bits.
  __m128i t = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_maddubs_epi16(v0, w0), ones),
                                          _mm_madd_epi16(_mm_maddubs_epi16(v1, w1), ones)),
                            _mm_madd_epi16(_mm_maddubs_epi16(v2, w2), ones));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
  a = 1 + static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  b = static_cast<uint32_t>(kWindowLength) + static_cast<uint32_t>(_mm_cvtsi128_si32(t));
}

// floor(B / 65521) for every B up to kMaxB in single precision: B is exact
// in a float, and (B + 1/2)/65521 lies at least 1/131042 from an integer,
// far more than the rounding of one fused multiply-add.
__attribute__((target("avx2,fma"))) inline __m256i quotientVector(__m256i b) {
  const __m256 reciprocal = _mm256_set1_ps(1.0f / static_cast<float>(kAdlerModulus));
  const __m256 half = _mm256_set1_ps(0.5f / static_cast<float>(kAdlerModulus));
  return _mm256_cvttps_epi32(_mm256_fmadd_ps(_mm256_cvtepi32_ps(b), reciprocal, half));
}

// hitsRemainder lane by lane: all ones where (A, B) hits.
__attribute__((target("avx2,fma"))) inline __m256i hitsVector(__m256i a, __m256i b) {
  const __m256i offset = _mm256_set1_epi32(static_cast<int>(kBoundaryModulus - kBoundaryRemainder));
  const __m256i fiftySix = _mm256_set1_epi32(56);
  const __m256i inverse = _mm256_set1_epi32(static_cast<int>(kInverse));
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(kMultipleLimit));
  const __m256i q = quotientVector(b);
  const __m256i v = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(b, 3), a),
                                     _mm256_add_epi32(_mm256_mullo_epi32(q, fiftySix), offset));
  const __m256i prod = _mm256_mullo_epi32(v, inverse);
  return _mm256_cmpeq_epi32(_mm256_min_epu32(prod, limit), prod);
}

// One step of every lane: remove the oldest byte f, add the new byte x, and
// gather the lanes that hit into `hits`.
__attribute__((target("avx2,fma"), always_inline)) inline void rollStep(__m256i& a, __m256i& b, __m256i& hits, __m256i x,
                                                                       __m256i f) {
  const __m256i forty8 = _mm256_set1_epi32(static_cast<int>(kWindowLength));
  const __m256i one = _mm256_set1_epi32(1);
  a = _mm256_add_epi32(a, _mm256_sub_epi32(x, f));
  b = _mm256_add_epi32(b, _mm256_sub_epi32(a, _mm256_add_epi32(_mm256_mullo_epi32(f, forty8), one)));
  hits = _mm256_or_si256(hits, hitsVector(a, b));
}

// Scans positions [i, end) of `in` (each with its 48 bytes of window in
// `in`) block by block while a whole block fits. Returns the first hit, or,
// with no hit, the first position not scanned; `hit` tells which.
// Transposes 8 rows of 8 32-bit words (row j: 32 bytes of lane j) into 8
// columns (column g: word g of every lane), stored at `out`.
__attribute__((target("avx2"), always_inline)) inline void transpose8(const unsigned char* const rows[8], size_t at,
                                                                       __m256i* out) {
  __m256i r[8];
  for (size_t j = 0; j < 8; ++j) r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + at));
  __m256i t[8], u[8];
  for (size_t j = 0; j < 8; j += 2) {
    t[j] = _mm256_unpacklo_epi32(r[j], r[j + 1]);
    t[j + 1] = _mm256_unpackhi_epi32(r[j], r[j + 1]);
  }
  for (size_t j = 0; j < 8; j += 4) {
    u[j] = _mm256_unpacklo_epi64(t[j], t[j + 2]);
    u[j + 1] = _mm256_unpackhi_epi64(t[j], t[j + 2]);
    u[j + 2] = _mm256_unpacklo_epi64(t[j + 1], t[j + 3]);
    u[j + 3] = _mm256_unpackhi_epi64(t[j + 1], t[j + 3]);
  }
  for (size_t k = 0; k < 4; ++k) {
    out[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
    out[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
  }
}

// Scans positions [i, end) of `in` (each with its 48 bytes of window in
// `in`) block by block while a whole block fits. Returns the first hit, or,
// with no hit, the first position not scanned; `hit` tells which.
__attribute__((target("avx2,fma"))) size_t scanLanesAvx2(const unsigned char* in, size_t i, size_t end, bool& hit) {
  const __m256i low = _mm256_set1_epi32(0xff);
  constexpr size_t kBefore = kWindowLength / 4;  // words of the window before a lane
  hit = false;
  for (; end - i >= kLaneBlock; i += kLaneBlock) {
    alignas(32) uint32_t a0[8], b0[8];
    const unsigned char* rows[8];
    for (size_t j = 0; j < 8; ++j) {
      rows[j] = in + i + j * kLaneSteps - kWindowLength;
      windowSumsVector(rows[j], a0[j], b0[j]);
    }
    // words[w]: the bytes kWindowLength + 4·w... of every lane, from 48 before its first.
    __m256i words[kLaneLoads * 8];
    for (size_t k = 0; k < kLaneLoads; ++k) transpose8(rows, 32 * k, words + 8 * k);
    __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(a0));
    __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(b0));
    size_t first = end;
    for (size_t g = 0; g < kLaneSteps; g += 4) {
      const __m256i x4 = words[kBefore + g / 4];
      const __m256i f4 = words[g / 4];
      __m256i hits = _mm256_setzero_si256();
      rollStep(a, b, hits, _mm256_and_si256(x4, low), _mm256_and_si256(f4, low));
      rollStep(a, b, hits, _mm256_and_si256(_mm256_srli_epi32(x4, 8), low), _mm256_and_si256(_mm256_srli_epi32(f4, 8), low));
      rollStep(a, b, hits, _mm256_and_si256(_mm256_srli_epi32(x4, 16), low),
               _mm256_and_si256(_mm256_srli_epi32(f4, 16), low));
      rollStep(a, b, hits, _mm256_srli_epi32(x4, 24), _mm256_srli_epi32(f4, 24));
      if (!_mm256_testz_si256(hits, hits)) {
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(hits)));
        // The lowest lane's first hit in these four steps; a lower lane's
        // hit in a later step would come first still, so keep the least.
        const size_t lane = static_cast<size_t>(__builtin_ctz(mask));
        for (size_t k = 0; k < 4; ++k) {
          const size_t p = i + lane * kLaneSteps + g + k;
          uint32_t sa, sb;
          windowSums(in + p + 1 - kWindowLength, sa, sb);
          if (hitsRemainder(sa, sb)) {
            first = std::min(first, p);
            break;
          }
        }
        // Nothing later in the first lane comes before its hit.
        if (lane == 0 && first < end) break;
      }
    }
    if (first < end) {
      hit = true;
      return first;
    }
  }
  return i;
}

__attribute__((target("avx2,fma"))) bool quotientVectorExactAvx2() {
  for (uint32_t b = 0; b <= kMaxB; b += 8) {
    alignas(32) uint32_t in[8], out[8];
    for (uint32_t k = 0; k < 8; ++k) in[k] = b + k;
    const __m256i q = quotientVector(_mm256_load_si256(reinterpret_cast<const __m256i*>(in)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), q);
    for (uint32_t k = 0; k < 8; ++k) {
      if (out[k] != in[k] / kAdlerModulus) return false;
    }
  }
  return true;
}
#endif

}  // namespace

namespace detail {
bool vectorScanOn() { return vectorScanEnabled.load(std::memory_order_relaxed); }

bool quotientVectorExact() {
#if defined(__x86_64__)
  if (!haveAvx2() || !__builtin_cpu_supports("fma")) return true;
  return quotientVectorExactAvx2();
#else
  return true;
#endif
}
}  // namespace detail

void setVectorScan(bool enabled) { vectorScanEnabled.store(enabled, std::memory_order_relaxed); }

size_t Adler32Chunker::Scan(std::span<const char> bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  if (len == 0) return 0;

  // Filling the window: no boundary is tested for the first 48 bytes of a
  // chunk, and nothing leaves the window yet. While filling, p equals n.
  size_t i = 0;
  if (n_ < static_cast<int64_t>(kWindowLength)) {
    i = std::min(kWindowLength - static_cast<size_t>(n_), len);
    a_ = pushBack(a_, {in, i});
    n_ += static_cast<int64_t>(i);
    std::memcpy(window_.data() + p_, in, i);
    p_ += i;
    if (p_ == kWindowLength) p_ = 0;
    if (i == len) return len;
  }

  // Rolling: remove the oldest byte f (A -= f, B -= 48·f + 1), add the new
  // byte x (A += x, B += A). The exact B is recomputed from the window once
  // per call; A is already exact.
  constexpr uint32_t kL = static_cast<uint32_t>(kWindowLength);
  uint32_t a = a_ & 0xffff;
  uint32_t b = kL;
  for (size_t k = 0; k < kWindowLength; ++k) {
    b += (kL - static_cast<uint32_t>(k)) * window_[(p_ + k) % kWindowLength];
  }
  int64_t n = n_;

  // While the byte leaving the window came from an earlier call, it is in
  // the ring, which is kept up to date.
  size_t p = p_;
  for (; i < len && i < kWindowLength; ++i) {
    const uint32_t f = window_[p];
    const uint32_t x = in[i];
    window_[p] = static_cast<unsigned char>(x);
    a += x - f;
    b += a - (kL * f + 1);
    ++n;
    if (n > kMaximumChunk || (n > kMinimumChunk && hitsRemainder(a, b))) {
      reset();
      return i;
    }
    if (++p == kWindowLength) p = 0;
  }
  p_ = p;
  if (i == len) {
    a_ = (b % kAdlerModulus) << 16 | a;
    n_ = n;
    return len;
  }

  // From position 48 on, the window of every position lies in the input
  // itself, and the sums at a position follow from its window alone: bytes
  // up to the 128th of the chunk are skipped, then each position is tested
  // until the chunk reaches its maximum length.
  while (i < len) {
    if (n < kMinimumChunk) {
      const size_t skip = std::min(len - i, static_cast<size_t>(kMinimumChunk - n));
      i += skip;
      n += static_cast<int64_t>(skip);
      continue;
    }
    if (n == kMaximumChunk) {
      reset();  // the next byte would make the chunk too long
      return i;
    }
    const size_t end = std::min(len, i + static_cast<size_t>(kMaximumChunk - n));
    const size_t from = i;
    bool hit = false;
#if defined(__x86_64__)
    if (haveAvx2() && vectorScanOn()) {
      if (end - i >= kLaneBlock) i = scanLanesAvx2(in, i, end, hit);
      if (!hit && end - i >= 8) {
        windowSums(in + i - kWindowLength, a, b);
        i = scanBlocksAvx2(in, i, end, a, b, hit);
      }
      if (hit) {
        reset();
        return i;
      }
    }
#endif
    windowSums(in + i - kWindowLength, a, b);
    for (; i < end; ++i) {
      const uint32_t f = in[i - kWindowLength];
      a += in[i] - f;
      b += a - (kL * f + 1);
      if (hitsRemainder(a, b)) {
        reset();
        return i;
      }
    }
    n += static_cast<int64_t>(end - from);
  }
  std::memcpy(window_.data(), in + len - kWindowLength, kWindowLength);
  p_ = 0;
  a_ = pushBack(1, {window_.data(), kWindowLength});
  n_ = n;
  return len;
}

}  // namespace fenwox::oxel::chunking::adler32
