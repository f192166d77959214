// The two digests of Bitcoin's encodings: double SHA-256 (checksums, message
// digests) and SHA-256 followed by RIPEMD-160 (public-key hashes). Pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fenwox::common::bitcoin {

// SHA-256 of the SHA-256 of `data` (32 bytes).
std::string Digest256(std::string_view data);
// RIPEMD-160 of the SHA-256 of `data` (20 bytes).
std::string Digest160(std::string_view data);

}  // namespace fenwox::common::bitcoin
