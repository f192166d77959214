/*
 * Loops over short reads until a count is reached or the source ends, which counts as success here
 * and not as an error.
 */
#include "oxel/remotesync/copy.h"

#include <algorithm>

namespace fenwox::oxel::remotesync {

base::Result<uint64_t> copyUpTo(base::Writer& dst, base::Reader& src, uint64_t limit) {
  char buf[32 * 1024];
  uint64_t total = 0;
  while (total < limit) {
    // With a limit of 40000 the first read asks for 32768 bytes and, if that comes full, the
    // second for 7232, so src is not read past the limit.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - total));
    auto n = src.read(std::span<char>(buf, want));
    if (!n) {
      if (n.error().is(base::ErrEOF)) return total;
      return base::fail(n.error());
    }
    if (auto w = dst.write(std::span<const char>(buf, *n)); !w) return base::fail(w.error());
    total += *n;
  }
  return total;
}

base::Result<uint64_t> readUpTo(base::Reader& src, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = src.read(buf.subspan(got));
    if (!n) {
      if (n.error().is(base::ErrEOF)) break;
      return base::fail(n.error());
    }
    got += *n;
  }
  return got;
}

}  // namespace fenwox::oxel::remotesync
