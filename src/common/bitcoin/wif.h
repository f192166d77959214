// Wallet Import Format: Base58Check text of a version byte and a payload;
// for private keys the version is 128 and the payload the 32-byte secret,
// followed by 0x01 when the public key is used compressed.
//
// Pure functions; thread-safe. The texts carry secrets: callers must not log
// them; error messages quote the text only where the format requires it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fenwox::common::bitcoin {

inline constexpr uint8_t PrivateKeyWIFVersion = 128;

// Base58 of version, payload and the first 4 bytes of their Digest256.
std::string EncodeWIF(uint8_t version, std::string_view payload);

struct DecodedWIF {
  uint8_t Version = 0;
  std::string Payload;
};

// Decodes and checks a WIF text: "Invalid Wallet Import Format data: %#v"
// below 25 bytes, "Checksum test failed for Wallet Import Format data: %#v".
// When only the checksum test fails, `partial` (if given) still receives the
// version and payload.
base::Result<DecodedWIF> DecodeWIF(std::string_view text, DecodedWIF* partial = nullptr);

// The WIF text of a 32-byte key ("Invalid key length: %v (extpected 32)").
base::Result<std::string> EncodePrivateKeyWIF(std::string_view key, bool compressed);

struct DecodedPrivateKey {
  std::string Key;  // 32 bytes
  bool Compressed = false;
};

// Decodes a private-key WIF text, checking version, payload length and the
// compression suffix in that order.
base::Result<DecodedPrivateKey> DecodePrivateKeyWIF(std::string_view text);

}  // namespace fenwox::common::bitcoin
