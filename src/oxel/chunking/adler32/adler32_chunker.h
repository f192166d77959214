// Adler32Chunker: the content-defined chunker of the store.
//
// A rolling Adler-32 (RFC 1950) over the last 48 bytes; a boundary falls
// before the byte at which the checksum modulo 8191 equals 4159 once the chunk
// holds more than 128 bytes, and is forced when the chunk would exceed
// 131,072 bytes. The byte that triggers a boundary is not part of the chunk
// that ends; it is scanned again as the first byte of the next one. Every
// chunk is scanned from the initial state, so a chunk's boundary depends only
// on its own bytes and the byte after it.
//
// Constant work per byte, no allocation. One task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "oxel/chunking/chunker.h"

namespace fenwox::oxel::chunking::adler32 {

inline constexpr size_t kWindowLength = 48;
inline constexpr uint32_t kAdlerModulus = 65521;
inline constexpr int64_t kMinimumChunk = 128;
inline constexpr uint32_t kBoundaryModulus = 8191;
inline constexpr uint32_t kBoundaryRemainder = 4159;
inline constexpr int64_t kMaximumChunk = 131072;

class Adler32Chunker final : public Chunker {
 public:
  size_t Scan(std::span<const char> bytes) override;

  // The rolling checksum (sum A low, sum B high) and the byte count of the
  // current chunk; exposed for tests and diagnostics.
  uint32_t checksum() const { return a_; }
  int64_t scanned() const { return n_; }
  // Whether the chunker is in its initial state.
  bool initial() const;
  // Puts the chunker into the state a Scan of `chunk` from the initial state
  // leaves when it finds no boundary in it, in constant time: only the last
  // 48 bytes and the length count. For bytes known to hold no boundary (a
  // stored chunk), at most kMaximumChunk of them; longer input is a fault.
  void resumeAfter(std::span<const char> chunk);

 private:
  void reset();

  uint32_t a_ = 1;
  int64_t n_ = 0;
  size_t p_ = 0;
  std::array<unsigned char, kWindowLength> window_{};
};

// Whether Scan may use the vector instructions of the processor (on by
// default where available; the boundaries are the same either way). For
// tests and benchmarks that compare both ways. Thread-safe.
void setVectorScan(bool enabled);

// The standard Adler-32 update of `adler` with `bytes`.
uint32_t pushBack(uint32_t adler, std::span<const unsigned char> bytes);
// Removes `bytes` from the front of a window that holds `windowLength` bytes.
uint32_t popFront(uint32_t adler, std::span<const unsigned char> bytes, size_t windowLength);

}  // namespace fenwox::oxel::chunking::adler32
