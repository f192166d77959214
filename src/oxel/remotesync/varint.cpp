/*
 * ZigZag folds signed values into unsigned ones, so small magnitudes of either sign take few
 * bytes; the result then moves in groups of seven bits. Reading reverses both steps, and the chunk
 * length check builds on it.
 */
#include "oxel/remotesync/varint.h"

#include "oxel/remotesync/chunk_info.h"

namespace fenwox::oxel::remotesync {

size_t putVarint(char* out, int64_t v) {
  // The shift by 63 gives all ones for a negative v and zero otherwise, so -1 becomes 1 and 1
  // becomes 2.
  uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  size_t n = 0;
  while (u >= 0x80) {
    out[n++] = static_cast<char>((u & 0x7f) | 0x80);
    u >>= 7;
  }
  out[n++] = static_cast<char>(u);
  return n;
}

base::Result<void> writeVarint(base::Writer& w, int64_t v) {
  char buf[10];
  size_t n = putVarint(buf, v);
  return w.write(std::span<const char>(buf, n));
}

base::Result<int64_t> readVarint(base::BufferedReader& r) {
  uint64_t u = 0;
  for (unsigned i = 0; i < 10; ++i) {
    auto b = r.readByte();
    if (!b) {
      // An end after the first byte means a cut varint, not a clean end between values.
      if (i > 0 && b.error().is(base::ErrEOF)) return base::fail(base::ErrUnexpectedEOF);
      return base::fail(b.error());
    }
    auto byte = static_cast<unsigned char>(*b);
    // The tenth byte holds the single top bit only.
    if (i == 9 && byte > 1) break;
    u |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    // The low bit selects a mask of zeros or ones: u = 1 gives 0 ^ -1 = -1.
    if (byte < 0x80) return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  return base::fail(base::Error::make("varint overflows a 64-bit integer"));
}

base::Result<int64_t> readChunkLength(base::BufferedReader& r) {
  auto v = readVarint(r);
  if (!v) return v;
  if (*v < 0 || *v > kChunkSizeLimit) return base::fail(base::errorf("Illegal chunk length: {}", *v));
  return v;
}

}  // namespace fenwox::oxel::remotesync
