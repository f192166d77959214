// ReferenceChunker: the chunker's scan as it was first written, one position
// after another (with its block scan of eight positions at a time), kept as
// the reference that the faster scan of Adler32Chunker is checked against
// (the tests' chunkings and a differential fuzz target). The same
// boundaries, state and contract as Adler32Chunker. One task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/chunking/chunker.h"

namespace fenwox::oxel::chunking::adler32 {

class ReferenceChunker final : public Chunker {
 public:
  size_t Scan(std::span<const char> bytes) override;
  uint32_t checksum() const { return a_; }
  int64_t scanned() const { return n_; }

 private:
  void reset() {
    a_ = 1;
    n_ = 0;
    p_ = 0;
    window_.fill(0);
  }

  uint32_t a_ = 1;
  int64_t n_ = 0;
  size_t p_ = 0;
  std::array<unsigned char, kWindowLength> window_{};
};

}  // namespace fenwox::oxel::chunking::adler32
