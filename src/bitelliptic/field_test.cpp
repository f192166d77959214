/*
 * Checks both field implementations against plain GMP integers. Operands are loaded, combined and
 * stored back, and the result must equal the same integer operation reduced by mod(). The curves
 * supply the primes, and supports() is checked both for primes that fit a limb count and for
 * numbers that do not.
 */
#include "bitelliptic/field.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "bitelliptic/bitcurve.h"

namespace fenwox::bitelliptic::detail {
namespace {

// mpz_mod gives 0..p−1 even for a negative `a`, as x − y can be; the % of mpz_class would keep the
// sign.
mpz_class mod(const mpz_class& a, const mpz_class& p) {
  mpz_class r;
  mpz_mod(r.get_mpz_t(), a.get_mpz_t(), p.get_mpz_t());
  return r;
}

// Operands that stress the carries of the folding reduction, then random ones.
std::vector<mpz_class> operands(const mpz_class& p, std::mt19937_64& rng) {
  size_t bits = mpz_sizeinbase(p.get_mpz_t(), 2);
  // For odd p the two middle values are (p − 1)/2 and (p + 1)/2. Their sum is exactly p, which add
  // must bring to 0.
  std::vector<mpz_class> v = {0, 1, 2, p - 1, p - 2, p >> 1, (p >> 1) + 1, mpz_class(1) << (bits - 1),
                              (mpz_class(1) << 64) - 1, p - ((mpz_class(1) << 64) - 1)};
  gmp_randclass r(gmp_randinit_default);
  r.seed(rng());
  for (int i = 0; i < 40; ++i) v.push_back(r.get_z_range(p));
  return v;
}

template <class F>
void checkAgainstIntegers(const mpz_class& p) {
  F f(p);
  // A fixed seed gives the same operands on each run, so a failure can be repeated.
  std::mt19937_64 rng(99);
  auto vals = operands(p, rng);
  typename F::Elem a, b, r;
  for (const auto& x : vals) {
    for (const auto& y : vals) {
      f.load(a, x);
      f.load(b, y);
      f.mul(r, a, b);
      ASSERT_EQ(f.store(r), mod(x * y, p)) << x.get_str(16) << " * " << y.get_str(16);
      f.add(r, a, b);
      ASSERT_EQ(f.store(r), mod(x + y, p));
      f.sub(r, a, b);
      ASSERT_EQ(f.store(r), mod(x - y, p));
    }
    f.load(a, x);
    f.sqr(r, a);
    ASSERT_EQ(f.store(r), mod(x * x, p));
    for (unsigned long k : {2ul, 3ul, 8ul}) {
      f.mulSmall(r, a, k);
      ASSERT_EQ(f.store(r), mod(x * k, p));
    }
  }
  // Loading reduces any integer, negative or large.
  f.load(a, -mpz_class(5));
  EXPECT_EQ(f.store(a), p - 5);
  f.load(a, p * 3 + 7);
  EXPECT_EQ(f.store(a), 7);
  f.setSmall(a, 0);
  EXPECT_TRUE(f.isZero(a));
}

TEST(Field, LimbFieldMatchesIntegerArithmetic) {
  ASSERT_TRUE(LimbField<4>::supports(S256().P));
  ASSERT_TRUE(LimbField<3>::supports(S192().P));
  EXPECT_FALSE(LimbField<4>::supports(S192().P));
  checkAgainstIntegers<LimbField<4>>(S256().P);
  checkAgainstIntegers<LimbField<3>>(S192().P);
}

TEST(Field, MpzFieldMatchesIntegerArithmetic) {
  EXPECT_FALSE(LimbField<3>::supports(S160().P));
  EXPECT_FALSE(LimbField<4>::supports(S224().P));
  EXPECT_FALSE(LimbField<4>::supports(S256().N));  // not of the form 2^256 − small
  checkAgainstIntegers<MpzField>(S160().P);
  checkAgainstIntegers<MpzField>(S256().P);
}

}  // namespace
}  // namespace fenwox::bitelliptic::detail
