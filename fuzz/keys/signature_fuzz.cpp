// Signature checks on texts from outside: the input is split into message,
// address and Base64 signature; verification fails cleanly or succeeds, never
// crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bitcoin/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\n');
  size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  if (b == std::string_view::npos) {
    (void)fenwox::common::bitcoin::VerifySignature("message", "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", in);
    return 0;
  }
  (void)fenwox::common::bitcoin::VerifySignatureBase64(in.substr(0, a), in.substr(a + 1, b - a - 1), in.substr(b + 1));
  return 0;
}
