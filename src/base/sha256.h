// SHA-256 over OpenSSL's EVP interface: `Sha256` hashes a stream of pieces,
// `sha256` hashes one buffer. The digest algorithm is fetched from OpenSSL
// once per process, because an implicit fetch on every initialisation costs
// more than hashing a short text.
//
// A Sha256 belongs to one thread at a time; `sha256` may run on any number of
// threads at once (each keeps its own context). An OpenSSL failure here is a
// broken installation, not an input error: it throws a Fault.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace fenwox::base {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view data);
  // The digest of every piece since construction or the last finish; the
  // hasher then starts over.
  Sha256Digest finish();
  // The digest of every piece so far; the hasher goes on unchanged.
  Sha256Digest peek() const;

 private:
  EVP_MD_CTX* ctx_;
};

Sha256Digest sha256(std::string_view data);

// A digest as a 32-byte string, for code that keeps byte strings in std::string.
inline std::string digestBytes(const Sha256Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

}  // namespace fenwox::base
