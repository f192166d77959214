/*
 * Recomputes the digest that ties a buyer's secret to one work and compares it.
 */
#include "client/sell/work_handler.h"

#include <openssl/crypto.h>

#include "base/sha256.h"

namespace fenwox::client {

base::Result<void> verifyBuyerSecret(const Thash& workHash, const Thash& workSecretHash, const Thash& buyerSecret) {
  base::Sha256 h;
  base::Sha256Digest d = h.update(workHash.view()).update(buyerSecret.view()).finish();
  // Takes the same time wherever the digests differ, so timing reveals no matching prefix.
  if (CRYPTO_memcmp(d.data(), workSecretHash.data(), d.size()) != 0) {
    return base::fail(base::Error::make("buyer's secret does not match work hash and work secret hash"));
  }
  return base::ok();
}

}  // namespace fenwox::client
