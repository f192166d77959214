// Internal to the chunker: the boundary test on the exact rolling sums and
// the block scan of eight positions, shared by the scan and its reference
// (reference_chunker.h). Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "oxel/chunking/adler32/adler32_chunker.h"

namespace fenwox::oxel::chunking::adler32::detail {

// Over a full window the exact Adler-32 sums are small: A = 1 + the sum of
// the 48 bytes (at most 12,241, so A never needs reducing) and
// B = 48 + the sum of (48 - k)·w[k] over the window, oldest first (at most
// 299,928). The scan carries them exactly, two additions per byte, and
// derives the boundary test from them without reducing B.
inline constexpr uint32_t kMaxB = 48 + 255 * (48 * 49 / 2);

// floor(B / 65521) for every B up to kMaxB, by one multiplication.
inline constexpr uint32_t quotient(uint32_t b) { return static_cast<uint32_t>((uint64_t{b} * 16781088u) >> 40); }
inline constexpr bool quotientExact(uint32_t from, uint32_t to) {
  for (uint32_t b = from; b <= to; ++b) {
    if (quotient(b) != b / kAdlerModulus) return false;
  }
  return true;
}
static_assert(quotientExact(0, kMaxB / 2) && quotientExact(kMaxB / 2, kMaxB));

// The multiplicative inverse of 8191 modulo 2^32: v is a multiple of 8191
// exactly when v·inverse (mod 2^32) is at most (2^32 - 1) / 8191.
inline constexpr uint32_t inverseOf(uint32_t d) {
  uint32_t x = d;  // Newton's iteration doubles the correct bits each step
  for (int i = 0; i < 5; ++i) x *= 2 - d * x;
  return x;
}
inline constexpr uint32_t kInverse = inverseOf(kBoundaryModulus);
static_assert(kInverse * kBoundaryModulus == 1);
inline constexpr uint32_t kMultipleLimit = 0xffffffffu / kBoundaryModulus;

// Whether the Adler-32 value ((B mod 65521) << 16 | A) is 4159 modulo 8191.
// As 65536 ≡ 8 and 65521 ≡ -7 (mod 8191), that value is congruent to
// 8·B + A + 56·floor(B / 65521); adding 4032 (≡ -4159) turns the test into
// one for a multiple of 8191.
inline bool hitsRemainder(uint32_t a, uint32_t b) {
  const uint32_t v = 8 * b + a + 56 * quotient(b) + (kBoundaryModulus - kBoundaryRemainder);
  return v * kInverse <= kMultipleLimit;
}
static_assert(kBoundaryModulus - kBoundaryRemainder == 4032);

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
__attribute__((target("avx2"))) inline size_t scanBlocksAvx2(const unsigned char* in, size_t i, size_t end, uint32_t& a,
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

inline bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif


// Whether the vector paths may be used (setVectorScan).
bool vectorScanOn();
// Whether the vector scan's quotient floor(B / 65521) is exact for every B
// up to kMaxB (true where there is no vector scan); for the tests.
bool quotientVectorExact();

// The exact sums of the 48 bytes at `w`, oldest first: A = 1 + their sum,
// B = 48 + the sum of (48 - k)·w[k].
inline void windowSums(const unsigned char* w, uint32_t& a, uint32_t& b) {
  a = 1;
  b = 0;
  for (size_t k = 0; k < kWindowLength; ++k) {
    a += w[k];
    b += a;
  }
}

}  // namespace fenwox::oxel::chunking::adler32::detail
