// The cryptographically secure random source (OpenSSL's RAND_bytes) as a
// Reader: the one source of the node's keys, signature nonces, secrets and
// tokens.
//
// Stateless and thread-safe: the one process-wide instance may be used by any
// number of threads at once.
#pragma once

#include <span>

#include "base/error.h"
#include "base/stream.h"

namespace fenwox::base {

class CryptoRandReader : public Reader {
 public:
  // Fills the whole buffer, or fails with "secure random source failed: ..."
  // when the generator cannot deliver.
  Result<size_t> read(std::span<char> buf) override;
};

// The process-wide secure random source.
CryptoRandReader& cryptoRand();

}  // namespace fenwox::base
