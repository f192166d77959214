// Field arithmetic modulo a curve's prime, for the point formulas of
// bitcurve.cpp; internal to this module.
//
// Two implementations with one interface: `LimbField` for primes of the form
// 2^(64·n) − c with n <= 4 limbs and c below 2^63 (secp192k1, secp256k1), on
// fixed arrays of machine words with GMP's low-level functions, reducing a
// product by folding its high half (hi·2^(64·n) ≡ hi·c); `MpzField` for any
// other prime, on GMP integers with a division per product. Elements are kept
// fully reduced (0..P−1). A field object holds scratch space: one per call,
// never shared between threads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include <gmp.h>
#include <gmpxx.h>

namespace fenwox::bitelliptic::detail {

class MpzField {
 public:
  using Elem = mpz_class;
  explicit MpzField(const mpz_class& p) : p_(p) {}

  // Any integer (negative, or not below P) as an element.
  void load(Elem& r, const mpz_class& v) const { mpz_mod(r.get_mpz_t(), v.get_mpz_t(), p_.get_mpz_t()); }
  mpz_class store(const Elem& a) const { return a; }
  void setSmall(Elem& r, unsigned long v) const { r = v; }
  bool isZero(const Elem& a) const { return mpz_sgn(a.get_mpz_t()) == 0; }

  void mul(Elem& r, const Elem& a, const Elem& b) const {
    mpz_mul(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    mpz_mod(r.get_mpz_t(), r.get_mpz_t(), p_.get_mpz_t());
  }
  void sqr(Elem& r, const Elem& a) const { mul(r, a, a); }
  void mulSmall(Elem& r, const Elem& a, unsigned long k) const {
    mpz_mul_ui(r.get_mpz_t(), a.get_mpz_t(), k);
    mpz_mod(r.get_mpz_t(), r.get_mpz_t(), p_.get_mpz_t());
  }
  // A sum is brought into range by subtracting P once, a negative
  // difference by adding P once.
  void add(Elem& r, const Elem& a, const Elem& b) const {
    mpz_add(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    if (mpz_cmp(r.get_mpz_t(), p_.get_mpz_t()) >= 0) mpz_sub(r.get_mpz_t(), r.get_mpz_t(), p_.get_mpz_t());
  }
  void sub(Elem& r, const Elem& a, const Elem& b) const {
    mpz_sub(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    if (mpz_sgn(r.get_mpz_t()) < 0) mpz_add(r.get_mpz_t(), r.get_mpz_t(), p_.get_mpz_t());
  }

 private:
  const mpz_class& p_;
};

class LimbField {
 public:
  static constexpr size_t kMaxLimbs = 4;
  struct Elem {
    std::array<mp_limb_t, kMaxLimbs> v{};
  };

  // True when `p` has the form this field handles.
  static bool supports(const mpz_class& p);
  explicit LimbField(const mpz_class& p);

  void load(Elem& r, const mpz_class& v) const;
  mpz_class store(const Elem& a) const;
  void setSmall(Elem& r, unsigned long v) const {
    r.v.fill(0);
    r.v[0] = v;
  }
  bool isZero(const Elem& a) const { return mpn_zero_p(a.v.data(), static_cast<mp_size_t>(n_)) != 0; }

  void mul(Elem& r, const Elem& a, const Elem& b) const {
    mp_limb_t t[2 * kMaxLimbs];
    mpn_mul_n(t, a.v.data(), b.v.data(), static_cast<mp_size_t>(n_));
    reduceWide(r, t);
  }
  void sqr(Elem& r, const Elem& a) const {
    mp_limb_t t[2 * kMaxLimbs];
    mpn_sqr(t, a.v.data(), static_cast<mp_size_t>(n_));
    reduceWide(r, t);
  }
  void mulSmall(Elem& r, const Elem& a, unsigned long k) const {
    mp_limb_t top = mpn_mul_1(r.v.data(), a.v.data(), static_cast<mp_size_t>(n_), k);
    fold(r, top);
  }
  void add(Elem& r, const Elem& a, const Elem& b) const {
    mp_limb_t carry = mpn_add_n(r.v.data(), a.v.data(), b.v.data(), static_cast<mp_size_t>(n_));
    // With a carry the true sum exceeds 2^(64·n) > P; subtracting P modulo
    // 2^(64·n) gives the right value either way.
    if (carry != 0 || !belowP(r)) mpn_sub_n(r.v.data(), r.v.data(), p_.data(), static_cast<mp_size_t>(n_));
  }
  void sub(Elem& r, const Elem& a, const Elem& b) const {
    if (mpn_sub_n(r.v.data(), a.v.data(), b.v.data(), static_cast<mp_size_t>(n_)) != 0) {
      mpn_add_n(r.v.data(), r.v.data(), p_.data(), static_cast<mp_size_t>(n_));
    }
  }

 private:
  bool belowP(const Elem& a) const { return mpn_cmp(a.v.data(), p_.data(), static_cast<mp_size_t>(n_)) < 0; }
  // r = t mod P for a product t of 2·n limbs.
  void reduceWide(Elem& r, const mp_limb_t* t) const {
    // t = lo + hi·2^(64·n) ≡ lo + hi·c.
    std::copy_n(t, n_, r.v.data());
    fold(r, mpn_addmul_1(r.v.data(), t + n_, static_cast<mp_size_t>(n_), c_));
  }
  // r = (r + top·2^(64·n)) mod P, for r of n limbs and a word `top`.
  void fold(Elem& r, mp_limb_t top) const;

  const mpz_class& pm_;
  size_t n_ = 0;
  mp_limb_t c_ = 0;  // 2^(64·n) − P
  std::array<mp_limb_t, kMaxLimbs> p_{};
};

}  // namespace fenwox::bitelliptic::detail
