#include "oxel/chunking/adler32/adler32_chunker.h"

#include <algorithm>
#include <cstring>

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

size_t Adler32Chunker::Scan(std::span<const char> bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t len = bytes.size();
  if (len == 0) return 0;

  // Filling the window: no boundary is tested for the first 48 bytes of a
  // chunk, and nothing leaves the window yet. While filling, p equals n.
  size_t start = 0;
  if (n_ < static_cast<int64_t>(kWindowLength)) {
    start = std::min(kWindowLength - static_cast<size_t>(n_), len);
    a_ = pushBack(a_, {in, start});
    n_ += static_cast<int64_t>(start);
    std::memcpy(window_.data() + p_, in, start);
    p_ += start;
    if (p_ == kWindowLength) p_ = 0;
  }

  // Rolling: remove the oldest byte f (A -= f, B -= 48·f + 1), add the new
  // byte x (A += x, B += A). The sums stay fully reduced, so the combined
  // value is exactly the Adler-32 of the 48 most recent bytes.
  constexpr int32_t kMod = static_cast<int32_t>(kAdlerModulus);
  constexpr int32_t kL = static_cast<int32_t>(kWindowLength);
  int32_t a = static_cast<int32_t>(a_ & 0xffff);
  int32_t b = static_cast<int32_t>(a_ >> 16);
  int64_t n = n_;
  size_t p = p_;
  for (size_t i = start; i < len; ++i) {
    const int32_t f = window_[p];
    const int32_t x = in[i];
    window_[p] = static_cast<unsigned char>(x);
    a += x - f;
    a += (a < 0) ? kMod : 0;
    a -= (a >= kMod) ? kMod : 0;
    b += a - (kL * f + 1);
    b += (b < 0) ? kMod : 0;
    b -= (b >= kMod) ? kMod : 0;
    ++n;
    const uint32_t sum = static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(a);
    if ((n > kMinimumChunk && sum % kBoundaryModulus == kBoundaryRemainder) || n > kMaximumChunk) {
      reset();
      return i;
    }
    if (++p == kWindowLength) p = 0;
  }
  a_ = static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(a);
  n_ = n;
  p_ = p;
  return len;
}

}  // namespace fenwox::oxel::chunking::adler32
