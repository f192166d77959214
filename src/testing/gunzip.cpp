/*
 * Inflates through a fixed buffer into a growing string, reporting failure as a marker text.
 */
#include "testing/gunzip.h"

#include <zlib.h>

namespace fenwox::testing {

std::string gunzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib accept only the gzip format.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Truncated input ends the loop too: without progress inflate returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<corrupt gzip>";
}

}  // namespace fenwox::testing
