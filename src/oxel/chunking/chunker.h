// Chunker: finds content-defined chunk boundaries in a byte stream.
//
// Scan(bytes) returns how many leading bytes belong to the current chunk. If
// that is the whole input, the chunk goes on past it; if fewer, the chunk ends
// there, the chunker is back in its initial state, and the caller passes the
// bytes from that position on again as the start of the next chunk. State
// persists between calls, so boundaries depend only on the content. A chunker
// is used by one task at a time.
#pragma once

#include <cstddef>
#include <span>

namespace fenwox::oxel::chunking {

class Chunker {
 public:
  virtual ~Chunker() = default;
  virtual size_t Scan(std::span<const char> bytes) = 0;
};

}  // namespace fenwox::oxel::chunking
