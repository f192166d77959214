// Public-key serialisation and pay-to-public-key-hash addresses
// (Base58Check of a version byte and the key's Digest160). Pure functions;
// thread-safe. Error texts are part of the behaviour: peers and users see them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gmpxx.h>

#include "base/error.h"

namespace fenwox::common::bitcoin {

// Compressed: 33 bytes, 0x02 | (y & 1), then x in 32 bytes. Uncompressed: 65
// bytes, 0x04, x, y. Fails with "Value of x has > 32 bytes" (or y) when a
// coordinate does not fit.
base::Result<std::string> EncodePublicKey(const mpz_class& x, const mpz_class& y, bool compressed);

// Base58Check of the version byte and Digest160 of the serialised public key.
std::string PublicKeyToBitcoinAddress(uint8_t version, std::string_view publicKey);

struct DecodedAddress {
  uint8_t Version = 0;
  std::string Hash;  // 20 bytes
};

// Decodes and checks an address text. When only the checksum test fails,
// `partial` (if given) still receives the version and hash.
base::Result<DecodedAddress> DecodeBitcoinAddress(std::string_view text, DecodedAddress* partial = nullptr);

}  // namespace fenwox::common::bitcoin
