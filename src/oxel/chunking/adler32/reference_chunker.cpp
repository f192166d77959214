#include "oxel/chunking/adler32/reference_chunker.h"

#include <algorithm>
#include <cstring>

#include "oxel/chunking/adler32/boundary.h"

namespace fenwox::oxel::chunking::adler32 {

using namespace detail;

size_t ReferenceChunker::Scan(std::span<const char> bytes) {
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
    if (end - i >= 8 && haveAvx2() && vectorScanOn()) {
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
