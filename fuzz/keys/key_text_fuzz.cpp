// Key texts from outside (Base58, addresses, WIF): any input decodes or fails
// cleanly, and what decodes as Base58 encodes back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base58/base58.h"
#include "common/bitcoin/address.h"
#include "common/bitcoin/wif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace bitcoin = fenwox::common::bitcoin;
  (void)bitcoin::DecodeBitcoinAddress(text);
  (void)bitcoin::DecodeWIF(text);
  (void)bitcoin::DecodePrivateKeyWIF(text);
  std::string raw = fenwox::base58::DecodeBase58(text);
  if (!raw.empty() && fenwox::base58::EncodeBase58(raw) != text) {
    // Leading-zero and invalid-character inputs may decode to other bytes;
    // a clean decode must round trip.
    bool clean = text.find_first_not_of("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz") == std::string_view::npos;
    if (clean) std::abort();
  }
  return 0;
}
