// The bit stream of a wish list: one bit per position, eight to a byte, the
// first bit in the most significant bit; the last byte is padded with 0.
//
// bitWriter writes (and flushes) each byte as soon as it is full; bitReader
// takes a byte from its source when it needs one. Neither owns its stream;
// not thread-safe.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/stream.h"
#include "oxel/remotesync/flush_writer.h"

namespace fenwox::oxel::remotesync {

class bitWriter {
 public:
  explicit bitWriter(FlushWriter& w) : w_(w) {}
  // Appends a bit; every eighth writes the byte and flushes.
  base::Result<void> WriteBit(bool bit);
  // Pads the current byte with 0 bits until it has been written.
  base::Result<void> Flush();

 private:
  FlushWriter& w_;
  unsigned n_ = 0;  // bits collected in buf_, 0..7
  uint8_t buf_ = 0;
};

class bitReader {
 public:
  explicit bitReader(base::BufferedReader& r) : r_(r) {}
  // The next bit; the source's error when it needs a byte and has none.
  base::Result<bool> ReadBit();

 private:
  base::BufferedReader& r_;
  unsigned n_ = 0;  // bits already taken from b_, 0..8
  uint8_t b_ = 0;
};

}  // namespace fenwox::oxel::remotesync
