/*
 * Chains hash functions into the digests that addresses use for key hashes and checksums.
 */
#include "common/bitcoin/digest.h"

#include "base/sha256.h"
#include "ripemd160/ripemd160.h"

namespace fenwox::common::bitcoin {

namespace {
std::string sha256(std::string_view data) { return base::digestBytes(base::sha256(data)); }
}  // namespace

std::string Digest256(std::string_view data) { return sha256(sha256(data)); }

// RIPEMD-160 runs last, so the result is 20 bytes whatever the input length.
std::string Digest160(std::string_view data) { return ripemd160::Sum160(sha256(data)); }

}  // namespace fenwox::common::bitcoin
