// The chunker's scan against its reference (the scan as first written, one
// position after another): for any content, fed in any pieces, with and
// without the vector instructions, both return the same boundary at every
// call and keep the same checksum and count. The input's first bytes choose
// how often its rest repeats (long content reaches the vector scan's blocks
// and the maximum chunk, a repeated window that hits makes dense boundaries)
// and the sizes of the pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/chunking/adler32/reference_chunker.h"

namespace adler32 = fenwox::oxel::chunking::adler32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t repeats = 1 + data[0] % 64;
  const bool vector = (data[1] & 1) == 0;
  const size_t pieceSeed = data[2] | size_t{data[3]} << 8;
  std::string content;
  for (size_t r = 0; r < repeats && content.size() < (size_t{512} << 10); ++r) {
    content.append(reinterpret_cast<const char*>(data + 4), size - 4);
    // Every other copy altered a little, so that repeats are not all alike.
    if (r % 2 == 1 && !content.empty()) content[content.size() - 1 - r % (size - 3)] ^= static_cast<char>(r);
  }
  adler32::setVectorScan(vector);
  adler32::Adler32Chunker fast;
  adler32::ReferenceChunker reference;
  size_t pos = 0;
  for (size_t call = 0; pos < content.size(); ++call) {
    // Piece sizes from 1 byte to the whole rest, by the seed.
    const size_t choice = (pieceSeed >> (call % 16)) & 7;
    const size_t sizes[] = {1, 47, 48, 1151, 1152, 4099, 131072, content.size()};
    std::span<const char> in(content.data() + pos, std::min(sizes[choice], content.size() - pos));
    while (!in.empty()) {
      const size_t k = fast.Scan(in);
      if (k != reference.Scan(in) || fast.checksum() != reference.checksum() || fast.scanned() != reference.scanned()) {
        std::abort();
      }
      pos += k;
      in = in.subspan(k);
    }
  }
  adler32::setVectorScan(true);
  return 0;
}
