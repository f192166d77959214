#include "bitelliptic/field.h"

namespace fenwox::bitelliptic::detail {

static_assert(GMP_NUMB_BITS == 64, "limb fields assume 64-bit limbs without nails");

bool LimbField::supports(const mpz_class& p) {
  size_t bits = mpz_sizeinbase(p.get_mpz_t(), 2);
  if (bits % 64 != 0 || bits / 64 > kMaxLimbs || bits < 128) return false;
  mpz_class c = (mpz_class(1) << bits) - p;
  return c > 0 && mpz_sizeinbase(c.get_mpz_t(), 2) < 63;
}

LimbField::LimbField(const mpz_class& p) : pm_(p), n_(mpz_sizeinbase(p.get_mpz_t(), 2) / 64) {
  mpz_class c = (mpz_class(1) << (64 * n_)) - p;
  c_ = mpz_getlimbn(c.get_mpz_t(), 0);
  for (size_t i = 0; i < n_; ++i) p_[i] = mpz_getlimbn(p.get_mpz_t(), static_cast<mp_size_t>(i));
}

void LimbField::load(Elem& r, const mpz_class& v) const {
  mpz_class reduced;
  mpz_mod(reduced.get_mpz_t(), v.get_mpz_t(), pm_.get_mpz_t());
  r.v.fill(0);
  for (size_t i = 0; i < n_; ++i) r.v[i] = mpz_getlimbn(reduced.get_mpz_t(), static_cast<mp_size_t>(i));
}

mpz_class LimbField::store(const Elem& a) const {
  mpz_class out;
  mpz_import(out.get_mpz_t(), n_, -1, sizeof(mp_limb_t), 0, 0, a.v.data());
  return out;
}

void LimbField::fold(Elem& r, mp_limb_t top) const {
  // top·2^(64·n) ≡ top·c, at most two words since c < 2^63.
  while (top != 0) {
    mp_limb_t add[2];
    add[1] = mpn_mul_1(add, &top, 1, c_);
    top = mpn_add(r.v.data(), r.v.data(), static_cast<mp_size_t>(n_), add, 2);
  }
  if (!belowP(r)) mpn_sub_n(r.v.data(), r.v.data(), p_.data(), static_cast<mp_size_t>(n_));
}

}  // namespace fenwox::bitelliptic::detail
