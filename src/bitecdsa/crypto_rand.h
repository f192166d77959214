// The secure random source moved to base (base/crypto_rand.h); this header
// keeps the old name working until its last users are moved.
#pragma once

#include "base/crypto_rand.h"

namespace fenwox::bitecdsa {
using base::cryptoRand;
using base::CryptoRandReader;
}  // namespace fenwox::bitecdsa
