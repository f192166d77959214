// The cryptographically secure random source (OpenSSL's RAND_bytes) as a
// Reader, for key generation and signing.
//
// Stateless and thread-safe: the one process-wide instance may be used by any
// number of threads at once.
#pragma once

#include <span>

#include "base/error.h"
#include "base/stream.h"

namespace fenwox::bitecdsa {

class CryptoRandReader : public base::Reader {
 public:
  // Fills the whole buffer, or fails with "crypto/rand: ..." when the
  // generator cannot deliver.
  base::Result<size_t> read(std::span<char> buf) override;
};

// The process-wide secure random source.
CryptoRandReader& cryptoRand();

}  // namespace fenwox::bitecdsa
