// Base58: the positional base-58 text form of byte strings that Bitcoin uses
// for addresses and private keys, with the alphabet
// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz".
//
// Pure functions; thread-safe. Checksums (Base58Check) are the callers'
// business: decoding never fails, an invalid character only spoils the value.
#pragma once

#include <string>
#include <string_view>

namespace fenwox::base58 {

inline constexpr std::string_view Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The bytes read as a big-endian number in base 58, most significant digit
// first, preceded by one "1" per leading zero byte. Empty input, empty text.
std::string EncodeBase58(std::string_view bytes);

// The inverse: one zero byte per leading "1", then the minimal big-endian
// bytes of the value. A character outside the alphabet counts as digit -1
// (so the result fails the caller's checksum test). Empty text, no bytes.
std::string DecodeBase58(std::string_view text);

}  // namespace fenwox::base58
