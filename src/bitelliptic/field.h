// Field arithmetic modulo a curve's prime, for the point formulas of
// bitcurve.cpp; internal to this module.
//
// Two implementations with one interface: `LimbField<N>` for primes of the
// form 2^(64·N) − c with c below 2^63 (secp192k1, secp256k1), on fixed arrays
// of N machine words with 128-bit intermediate products, reducing a product
// by folding its high half (hi·2^(64·N) ≡ hi·c); `MpzField` for any
// other prime, on GMP integers with a division per product. Elements are kept
// fully reduced (0..P−1). A field object holds scratch space: one per call,
// never shared between threads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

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

// True when `p` = 2^(64·n) − c with c below 2^63 (so that folding converges
// in two steps).
bool isPseudoMersenne(const mpz_class& p, size_t n);

template <size_t N>
class LimbField {
 public:
  __extension__ typedef unsigned __int128 Wide;
  struct Elem {
    std::array<uint64_t, N> v{};
  };

  static bool supports(const mpz_class& p) { return isPseudoMersenne(p, N); }
  explicit LimbField(const mpz_class& p) : pm_(p) {
    mpz_class c = (mpz_class(1) << (64 * N)) - p;
    c_ = mpz_getlimbn(c.get_mpz_t(), 0);
    for (size_t i = 0; i < N; ++i) p_[i] = mpz_getlimbn(p.get_mpz_t(), static_cast<mp_size_t>(i));
  }

  void load(Elem& r, const mpz_class& v) const {
    mpz_class reduced;
    mpz_mod(reduced.get_mpz_t(), v.get_mpz_t(), pm_.get_mpz_t());
    for (size_t i = 0; i < N; ++i) r.v[i] = mpz_getlimbn(reduced.get_mpz_t(), static_cast<mp_size_t>(i));
  }
  mpz_class store(const Elem& a) const {
    mpz_class out;
    mpz_import(out.get_mpz_t(), N, -1, sizeof(uint64_t), 0, 0, a.v.data());
    return out;
  }
  void setSmall(Elem& r, unsigned long v) const {
    r.v.fill(0);
    r.v[0] = v;
  }
  bool isZero(const Elem& a) const {
    uint64_t any = 0;
    for (auto w : a.v) any |= w;
    return any == 0;
  }

  void mul(Elem& r, const Elem& a, const Elem& b) const {
    uint64_t t[2 * N] = {};
    for (size_t i = 0; i < N; ++i) {
      uint64_t carry = 0;
      for (size_t j = 0; j < N; ++j) {
        Wide cur = static_cast<Wide>(a.v[i]) * b.v[j] + t[i + j] + carry;
        t[i + j] = static_cast<uint64_t>(cur);
        carry = static_cast<uint64_t>(cur >> 64);
      }
      t[i + N] = carry;
    }
    reduceWide(r, t);
  }
  // Squaring forms each cross product once and doubles the sum.
  void sqr(Elem& r, const Elem& a) const {
    uint64_t t[2 * N] = {};
    for (size_t i = 0; i < N; ++i) {
      uint64_t carry = 0;
      for (size_t j = i + 1; j < N; ++j) {
        Wide cur = static_cast<Wide>(a.v[i]) * a.v[j] + t[i + j] + carry;
        t[i + j] = static_cast<uint64_t>(cur);
        carry = static_cast<uint64_t>(cur >> 64);
      }
      t[i + N] = carry;
    }
    uint64_t top = 0;
    for (size_t i = 0; i < 2 * N; ++i) {
      uint64_t next = t[i] >> 63;
      t[i] = (t[i] << 1) | top;
      top = next;
    }
    uint64_t carry = 0;
    for (size_t i = 0; i < N; ++i) {
      Wide sq = static_cast<Wide>(a.v[i]) * a.v[i];
      Wide lo = static_cast<Wide>(t[2 * i]) + static_cast<uint64_t>(sq) + carry;
      t[2 * i] = static_cast<uint64_t>(lo);
      Wide hi = static_cast<Wide>(t[2 * i + 1]) + static_cast<uint64_t>(sq >> 64) + static_cast<uint64_t>(lo >> 64);
      t[2 * i + 1] = static_cast<uint64_t>(hi);
      carry = static_cast<uint64_t>(hi >> 64);
    }
    reduceWide(r, t);
  }
  void mulSmall(Elem& r, const Elem& a, unsigned long k) const {
    uint64_t carry = 0;
    for (size_t i = 0; i < N; ++i) {
      Wide cur = static_cast<Wide>(a.v[i]) * k + carry;
      r.v[i] = static_cast<uint64_t>(cur);
      carry = static_cast<uint64_t>(cur >> 64);
    }
    fold(r, carry);
  }
  void add(Elem& r, const Elem& a, const Elem& b) const {
    uint64_t carry = 0;
    for (size_t i = 0; i < N; ++i) {
      Wide cur = static_cast<Wide>(a.v[i]) + b.v[i] + carry;
      r.v[i] = static_cast<uint64_t>(cur);
      carry = static_cast<uint64_t>(cur >> 64);
    }
    // With a carry the true sum exceeds 2^(64·N) > P; subtracting P modulo
    // 2^(64·N) gives the right value either way.
    if (carry != 0 || !belowP(r)) subP(r);
  }
  void sub(Elem& r, const Elem& a, const Elem& b) const {
    uint64_t borrow = 0;
    for (size_t i = 0; i < N; ++i) {
      Wide cur = static_cast<Wide>(a.v[i]) - b.v[i] - borrow;
      r.v[i] = static_cast<uint64_t>(cur);
      borrow = static_cast<uint64_t>(cur >> 64) & 1;
    }
    if (borrow != 0) {
      uint64_t carry = 0;
      for (size_t i = 0; i < N; ++i) {
        Wide cur = static_cast<Wide>(r.v[i]) + p_[i] + carry;
        r.v[i] = static_cast<uint64_t>(cur);
        carry = static_cast<uint64_t>(cur >> 64);
      }
    }
  }

 private:
  bool belowP(const Elem& a) const {
    for (size_t i = N; i-- > 0;) {
      if (a.v[i] != p_[i]) return a.v[i] < p_[i];
    }
    return false;
  }
  void subP(Elem& r) const {
    uint64_t borrow = 0;
    for (size_t i = 0; i < N; ++i) {
      Wide cur = static_cast<Wide>(r.v[i]) - p_[i] - borrow;
      r.v[i] = static_cast<uint64_t>(cur);
      borrow = static_cast<uint64_t>(cur >> 64) & 1;
    }
  }
  // r = t mod P for a product t of 2·N words: t = lo + hi·2^(64·N) ≡ lo + hi·c.
  void reduceWide(Elem& r, const uint64_t* t) const {
    uint64_t carry = 0;
    for (size_t i = 0; i < N; ++i) {
      Wide cur = static_cast<Wide>(t[N + i]) * c_ + t[i] + carry;
      r.v[i] = static_cast<uint64_t>(cur);
      carry = static_cast<uint64_t>(cur >> 64);
    }
    fold(r, carry);
  }
  // r = (r + top·2^(64·N)) mod P for r of N words.
  void fold(Elem& r, uint64_t top) const {
    while (top != 0) {
      Wide add = static_cast<Wide>(top) * c_;  // top·2^(64·N) ≡ top·c
      Wide cur = static_cast<Wide>(r.v[0]) + static_cast<uint64_t>(add);
      r.v[0] = static_cast<uint64_t>(cur);
      uint64_t carry = static_cast<uint64_t>(cur >> 64) + static_cast<uint64_t>(add >> 64);
      for (size_t i = 1; i < N; ++i) {
        cur = static_cast<Wide>(r.v[i]) + carry;
        r.v[i] = static_cast<uint64_t>(cur);
        carry = static_cast<uint64_t>(cur >> 64);
      }
      top = carry;
    }
    // r < 2^(64·N) < 2·P, so one subtraction at most.
    if (!belowP(r)) subP(r);
  }

  const mpz_class& pm_;
  uint64_t c_ = 0;  // 2^(64·N) − P
  std::array<uint64_t, N> p_{};
};

}  // namespace fenwox::bitelliptic::detail
