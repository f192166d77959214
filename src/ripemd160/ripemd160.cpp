/*
 * Computes the hash incrementally. Written bytes are compressed in blocks of 64 straight from the
 * caller's memory where possible, and a shorter rest waits in the buffer for the next write. Each
 * block updates the five chaining words through two parallel lines of 80 steps. Finishing pads a
 * copy of the state through the same write path, so the running digest can go on.
 */
#include "ripemd160/ripemd160.h"

#include <bit>
#include <cstring>

namespace fenwox::ripemd160 {

namespace {

// Message word selection, rotation amounts and constants of the left and
// right lines, as published.
constexpr uint8_t kR[80] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                            10, 6, 15, 3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                            2,  7, 0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                            14, 5, 6,  2,  4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr uint8_t kRp[80] = {5,  14, 7,  0,  9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7,
                             0,  13, 5,  10, 14, 15, 8, 12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6,  9,
                             11, 8,  12, 2,  10, 0,  4, 13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12, 2,  13,
                             9,  7,  10, 14, 12, 15, 10, 4, 1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
constexpr uint8_t kS[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                            11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                            14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                            8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kSp[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                             12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                             12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                             12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
constexpr uint32_t kK[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr uint32_t kKp[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

// The mixing function of one group of 16 steps; the default case is round 4.
inline uint32_t f(int round, uint32_t x, uint32_t y, uint32_t z) {
  switch (round) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}

// Assembling the word from bytes gives the same value on hosts of either byte order and needs no
// alignment of p.
inline uint32_t load32le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void Digest::Reset() {
  h_ = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  buffered_ = 0;
  length_ = 0;
}

// Reads exactly 64 bytes at p. Both lines start from the same chaining words and meet only in the
// final additions.
void Digest::block(const uint8_t* p) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load32le(p + 4 * i);
  uint32_t al = h_[0], bl = h_[1], cl = h_[2], dl = h_[3], el = h_[4];
  uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
  for (int j = 0; j < 80; ++j) {
    int round = j / 16;
    uint32_t t = std::rotl(al + f(round, bl, cl, dl) + x[kR[j]] + kK[round], kS[j]) + el;
    al = el;
    el = dl;
    dl = std::rotl(cl, 10);
    cl = bl;
    bl = t;
    // The right line takes the mixing functions in reverse order: steps 0 to 15 use f(4), steps 64
    // to 79 use f(0).
    t = std::rotl(ar + f(4 - round, br, cr, dr) + x[kRp[j]] + kKp[round], kSp[j]) + er;
    ar = er;
    er = dr;
    dr = std::rotl(cr, 10);
    cr = br;
    br = t;
  }
  // The sums rotate through the chaining words, so each old word must be read before it is
  // overwritten. The new h_[0] waits in t because the h_[4] line still needs the old one.
  uint32_t t = h_[1] + cl + dr;
  h_[1] = h_[2] + dl + er;
  h_[2] = h_[3] + el + ar;
  h_[3] = h_[4] + al + br;
  h_[4] = h_[0] + bl + cr;
  h_[0] = t;
}

void Digest::Write(std::string_view data) {
  auto p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  length_ += n;
  // A partly filled buffer comes first, or bytes would be hashed out of order. If the input cannot
  // complete it, everything has been stored and the call ends.
  if (buffered_ > 0) {
    size_t take = std::min(n, buf_.size() - buffered_);
    std::memcpy(buf_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < buf_.size()) return;
    block(buf_.data());
    buffered_ = 0;
  }
  for (; n >= ripemd160::BlockSize; n -= ripemd160::BlockSize, p += ripemd160::BlockSize) block(p);
  // Fewer than 64 bytes remain here, so buffered_ stays below the block size between calls.
  std::memcpy(buf_.data(), p, n);
  buffered_ = n;
}

std::string Digest::Sum(std::string prefix) const {
  Digest d = *this;  // padding must not disturb this digest
  uint64_t bits = length_ * 8;
  uint8_t pad[72] = {0x80};
  // The padding must end 8 bytes before a block boundary, leaving room for the bit length. With 3
  // bytes buffered, padLen is 53 and 3 + 53 + 8 = 64; with 56 buffered there is no room left, so
  // padLen is 64 and the total is 128. The largest case fills all 72 bytes of pad.
  size_t padLen = (buffered_ < 56 ? 56 : 120) - buffered_;
  for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<uint8_t>(bits >> (8 * i));
  d.Write(std::string_view(reinterpret_cast<const char*>(pad), padLen + 8));
  // The padding completed the last block, so the copy's words are final; they go out low byte
  // first.
  for (uint32_t w : d.h_) {
    for (int i = 0; i < 4; ++i) prefix.push_back(static_cast<char>(w >> (8 * i)));
  }
  return prefix;
}

std::string Sum160(std::string_view data) {
  Digest d;
  d.Write(data);
  return d.Sum();
}

}  // namespace fenwox::ripemd160
