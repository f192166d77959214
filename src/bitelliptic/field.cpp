/*
 * Tests whether a prime lies so close below 2^(64·n) that products can be reduced by folding
 * instead of by division.
 */
#include "bitelliptic/field.h"

namespace fenwox::bitelliptic::detail {

static_assert(sizeof(mp_limb_t) == sizeof(uint64_t) && GMP_NAIL_BITS == 0, "limb fields assume 64-bit GMP limbs");

bool isPseudoMersenne(const mpz_class& p, size_t n) {
  if (mpz_sizeinbase(p.get_mpz_t(), 2) != 64 * n || n < 2) return false;
  mpz_class c = (mpz_class(1) << (64 * n)) - p;
  return c > 0 && mpz_sizeinbase(c.get_mpz_t(), 2) < 63;
}

}  // namespace fenwox::bitelliptic::detail
