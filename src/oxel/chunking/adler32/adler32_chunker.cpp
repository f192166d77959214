#include "oxel/chunking/adler32/adler32_chunker.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Over a full window the exact Adler-32 sums are small: A = 1 + the sum of
// the 48 bytes (at most 12,241, so A never needs reducing) and
// B = 48 + the sum of (48 - k)·w[k] over the window, oldest first (at most
// 299,928). The scan carries them exactly, two additions per byte, and
// derives the boundary test from them without reducing B.
constexpr uint32_t kMaxB = 48 + 255 * (48 * 49 / 2);

// floor(B / 65521) for every B up to kMaxB, by one multiplication.
constexpr uint32_t quotient(uint32_t b) { return static_cast<uint32_t>((uint64_t{b} * 16781088u) >> 40); }
constexpr bool quotientExact(uint32_t from, uint32_t to) {
  for (uint32_t b = from; b <= to; ++b) {
    if (quotient(b) != b / kAdlerModulus) return false;
  }
  return true;
}
static_assert(quotientExact(0, kMaxB / 2) && quotientExact(kMaxB / 2, kMaxB));

// The multiplicative inverse of 8191 modulo 2^32: v is a multiple of 8191
// exactly when v·inverse (mod 2^32) is at most (2^32 - 1) / 8191.
constexpr uint32_t inverseOf(uint32_t d) {
  uint32_t x = d;  // Newton's iteration doubles the correct bits each step
  for (int i = 0; i < 5; ++i) x *= 2 - d * x;
  return x;
}
constexpr uint32_t kInverse = inverseOf(kBoundaryModulus);
static_assert(kInverse * kBoundaryModulus == 1);
constexpr uint32_t kMultipleLimit = 0xffffffffu / kBoundaryModulus;

// Whether the Adler-32 value ((B mod 65521) << 16 | A) is 4159 modulo 8191.
// As 65536 ≡ 8 and 65521 ≡ -7 (mod 8191), that value is congruent to
// 8·B + A + 56·floor(B / 65521); adding 4032 (≡ -4159) turns the test into
// one for a multiple of 8191.
inline bool hitsRemainder(uint32_t a, uint32_t b) {
  const uint32_t v = 8 * b + a + 56 * quotient(b) + (kBoundaryModulus - kBoundaryRemainder);
  return v * kInverse <= kMultipleLimit;
}
static_assert(kBoundaryModulus - kBoundaryRemainder == 4032);

std::atomic<bool> vectorScanEnabled{true};

#if defined(__x86_64__)
// The rolling sums at 8 consecutive positions at once. Over a block the sums
// are prefix sums: A[k] = A + d[0] + ... + d[k] with d = x - f, and
// B[k] = B + e[0] + ... + e[k] with e[k] = A[k] - 48·f[k] - 1, so a block
// costs a few vector additions instead of a chain of scalar ones. The test is
// the same as hitsRemainder, lane by lane.
__attribute__((target("avx2"))) inline __m256i prefixSum8(__m256i v) {
  v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
  v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
  // Carry the low half's total into the high half.
  __m256i low = _mm256_shuffle_epi32(v, 0xff);
  return _mm256_add_epi32(v, _mm256_permute2x128_si256(low, low, 0x08));
}

// Scans positions [i, end) of `in` (all at least 48, all inside the chunk's
// testing range) in blocks of 8 while a whole block fits. Returns the
// position of the first hit, or, with no hit, the first position not
// scanned; `hit` tells which. `a` and `b` are carried through.
__attribute__((target("avx2"))) size_t scanBlocksAvx2(const unsigned char* in, size_t i, size_t end, uint32_t& a,
                                                     uint32_t& b, bool& hit) {
  const __m256i last = _mm256_set1_epi32(7);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i modulus = _mm256_set1_epi32(static_cast<int>(kAdlerModulus));
  const __m256i modulusLess1 = _mm256_set1_epi32(static_cast<int>(kAdlerModulus - 1));
  const __m256i offset = _mm256_set1_epi32(static_cast<int>(kBoundaryModulus - kBoundaryRemainder));
  const __m256i inverse = _mm256_set1_epi32(static_cast<int>(kInverse));
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(kMultipleLimit));
  const __m256 reciprocal = _mm256_set1_ps(1.0f / static_cast<float>(kAdlerModulus));
  __m256i va = _mm256_set1_epi32(static_cast<int>(a));
  __m256i vb = _mm256_set1_epi32(static_cast<int>(b));
  hit = false;
  for (; i + 8 <= end; i += 8) {
    __m256i x = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
    __m256i f = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i - kWindowLength)));
    // The carries into the next block add the block's totals, so that the
    // only chain from block to block is one addition per sum.
    __m256i pa = prefixSum8(_mm256_sub_epi32(x, f));
    __m256i sa = _mm256_add_epi32(va, pa);
    __m256i f48 = _mm256_add_epi32(_mm256_slli_epi32(f, 5), _mm256_slli_epi32(f, 4));
    __m256i pb = prefixSum8(_mm256_sub_epi32(sa, _mm256_add_epi32(f48, one)));
    __m256i sb = _mm256_add_epi32(vb, pb);
    // r = B mod 65521: a float quotient, off by at most one, corrected.
    __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(sb), reciprocal));
    __m256i r = _mm256_sub_epi32(sb, _mm256_mullo_epi32(q, modulus));
    r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), r), modulus));
    r = _mm256_sub_epi32(r, _mm256_and_si256(_mm256_cmpgt_epi32(r, modulusLess1), modulus));
    // ((r << 16) | A) ≡ 8·r + A (mod 8191); a hit is a multiple of 8191
    // after adding 4032.
    __m256i v = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(r, 3), sa), offset);
    __m256i prod = _mm256_mullo_epi32(v, inverse);
    __m256i isHit = _mm256_cmpeq_epi32(_mm256_min_epu32(prod, limit), prod);
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(isHit));
    if (mask != 0) {
      hit = true;
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    va = _mm256_add_epi32(va, _mm256_permutevar8x32_epi32(pa, last));
    vb = _mm256_add_epi32(vb, _mm256_permutevar8x32_epi32(pb, last));
  }
  a = static_cast<uint32_t>(_mm256_cvtsi256_si32(va));
  b = static_cast<uint32_t>(_mm256_cvtsi256_si32(vb));
  return i;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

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
  auto finish = [&](size_t result) {
    a_ = (b % kAdlerModulus) << 16 | a;
    n_ = n;
    return result;
  };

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
  if (i == len) return finish(len);

  // From position 48 on, the byte leaving the window is in the input itself.
  // Bytes up to the 128th of the chunk are only rolled; then each byte is
  // tested until the chunk reaches its maximum length.
  while (i < len) {
    if (n < kMinimumChunk) {
      const size_t end = std::min(len, i + static_cast<size_t>(kMinimumChunk - n));
      n += static_cast<int64_t>(end - i);
      for (; i < end; ++i) {
        const uint32_t f = in[i - kWindowLength];
        a += in[i] - f;
        b += a - (kL * f + 1);
      }
      continue;
    }
    if (n == kMaximumChunk) {
      reset();  // the next byte would make the chunk too long
      return i;
    }
    const size_t end = std::min(len, i + static_cast<size_t>(kMaximumChunk - n));
    const size_t from = i;
#if defined(__x86_64__)
    if (end - i >= 8 && haveAvx2() && vectorScanEnabled.load(std::memory_order_relaxed)) {
      bool hit;
      i = scanBlocksAvx2(in, i, end, a, b, hit);
      if (hit) {
        reset();
        return i;
      }
    }
#endif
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
  return finish(len);
}

}  // namespace fenwox::oxel::chunking::adler32
