// Decodes arbitrary bytes as a gzip request body, reading it to its end in
// small pieces. Decoding must end with data, the end, or an error.
#include <cstdint>
#include <memory>
#include <string>

#include "net/gzip/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenwox;
  auto src = std::make_shared<base::OwnedStringReader>(std::string(reinterpret_cast<const char*>(data), size));
  auto body = net::gzip::newGZIPBody(src);
  if (!body) return 0;
  char buf[997];
  uint64_t total = 0;
  while (true) {
    auto n = (*body)->read(std::span<char>(buf, sizeof buf));
    if (!n) break;
    total += *n;
    if (total > (uint64_t{1} << 30)) break;  // decompression bombs end here
  }
  (void)(*body)->close();
  return 0;
}
