#include "common/bitcoin/digest.h"

#include <openssl/sha.h>

#include "ripemd160/ripemd160.h"

namespace fenwox::common::bitcoin {

namespace {
std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}
}  // namespace

std::string Digest256(std::string_view data) { return sha256(sha256(data)); }

std::string Digest160(std::string_view data) { return ripemd160::Sum160(sha256(data)); }

}  // namespace fenwox::common::bitcoin
