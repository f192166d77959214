/*
 * Checks the scalar helpers, key generation, signing and verification against values recomputed
 * with plain GMP arithmetic. Fixed byte sources make the nonce predictable where an exact result
 * is needed, and the system random source serves the round trips. Curves with a 256-bit and a
 * 161-bit order are both used, so that digests are tested with and without the final shift.
 */
#include "bitecdsa/ecdsa.h"

#include <gtest/gtest.h>

#include "base/crypto_rand.h"
#include "base/sha256.h"
#include "testing/fixed_reader.h"

namespace fenwox::bitecdsa {
namespace {

using bitelliptic::intFromBytes;
using bitelliptic::minimalBytes;
using bitelliptic::paddedBytes;
using bitelliptic::S160;
using bitelliptic::S256;
using fenwox::testing::FixedReader;

std::string sha256(std::string_view s) { return base::digestBytes(base::sha256(s)); }

TEST(Ecdsa, CheckIsOnCurveIsARangeCheck) {
  const auto& c = S256();
  struct Case {
    // Both ends of 1..N-1 and their outer neighbours are covered; -1 also shows that a negative
    // scalar does not wrap into the range.
    mpz_class k;
    bool want;
  } cases[] = {{0, false}, {1, true}, {2, true}, {c.N - 1, true}, {c.N, false}, {c.N + 1, false}, {-1, false}};
  for (const auto& tc : cases) EXPECT_EQ(CheckIsOnCurve(c, tc.k), tc.want) << tc.k.get_str();
}

TEST(Ecdsa, GenerateFromPrivateKey) {
  const auto& c = S256();
  auto one = GenerateFromPrivateKey(1, c);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->D, 1);
  EXPECT_EQ(one->Public.X, c.Gx);
  EXPECT_EQ(one->Public.Y, c.Gy);
  EXPECT_EQ(one->Public.Curve, &c);
  // A scalar near N exercises the full-length multiplication, where k = 1 only copies the base
  // point.
  auto big = GenerateFromPrivateKey(c.N - 5, c);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Public.X, c.ScalarBaseMult(minimalBytes(c.N - 5))->X);
  EXPECT_FALSE(GenerateFromPrivateKey(0, c));
  EXPECT_FALSE(GenerateFromPrivateKey(c.N, c));
}

TEST(Ecdsa, HashToInt) {
  std::string digest = sha256("abc");
  // secp256k1: N has 256 bits, so a 32-byte digest is used whole and a longer
  // one is cut to its first 32 bytes.
  EXPECT_EQ(hashToInt(digest, S256()), intFromBytes(digest));
  EXPECT_EQ(hashToInt(digest + "tail", S256()), intFromBytes(digest));
  // A digest shorter than the order is read as it stands, without padding on the right: 01 02 is
  // 258.
  EXPECT_EQ(hashToInt("\x01\x02", S256()), 0x0102);
  // secp160k1: N has 161 bits: the first 21 bytes, shifted right by 7.
  ASSERT_EQ(mpz_sizeinbase(S160().N.get_mpz_t(), 2), 161u);
  EXPECT_EQ(hashToInt(digest, S160()), intFromBytes(digest.substr(0, 21)) >> 7);
}

TEST(Ecdsa, RandFieldElement) {
  const auto& c = S256();
  // 40 bytes are what this curve asks for: 256 / 8 + 8.
  FixedReader ones(std::string(40, '\xff'));
  auto k = randFieldElement(c, ones);
  ASSERT_TRUE(k);
  mpz_class v = intFromBytes(std::string(40, '\xff'));
  mpz_class expect;
  mpz_class nm1 = c.N - 1;
  mpz_mod(expect.get_mpz_t(), v.get_mpz_t(), nm1.get_mpz_t());
  EXPECT_EQ(*k, expect + 1);
  // All-zero input reduces to 0, and the added 1 turns it into the smallest permitted scalar.
  FixedReader zeros(std::string(40, '\0'));
  EXPECT_EQ(*randFieldElement(c, zeros), 1);
  // One byte less than needed must give the reader's error, not a scalar made from a partly filled
  // buffer.
  FixedReader shortSource(std::string(39, '\0'));
  auto failed = randFieldElement(c, shortSource);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "source exhausted");
}

// With a known nonce source the signature satisfies s·k ≡ e + r·D (mod N)
// and r is the x-coordinate of k·G.
TEST(Ecdsa, SignUsesTheDrawnNonce) {
  const auto& c = S256();
  auto priv = GenerateFromPrivateKey(mpz_class("1234567890abcdef1234567890abcdef", 16), c);
  ASSERT_TRUE(priv);
  std::string nonceBytes(40, '\x5a');
  FixedReader rand(nonceBytes);
  std::string digest = sha256("message");
  auto sig = Sign(rand, *priv, digest);
  ASSERT_TRUE(sig) << sig.error().message();
  auto [r, s] = *sig;
  // Repeats the derivation in randFieldElement, reduction modulo N-1 and then plus 1, to learn the
  // nonce Sign used.
  mpz_class nm1 = c.N - 1, k;
  mpz_class v = intFromBytes(nonceBytes);
  mpz_mod(k.get_mpz_t(), v.get_mpz_t(), nm1.get_mpz_t());
  k += 1;
  auto kg = c.ScalarBaseMult(minimalBytes(k));
  mpz_class rx;
  mpz_mod(rx.get_mpz_t(), kg->X.get_mpz_t(), c.N.get_mpz_t());
  EXPECT_EQ(r, rx);
  // Multiplying s = (e + r·D)/k by k removes the inverse, so the difference must be a multiple of
  // N. The 32-byte digest can be used directly as e because N has 256 bits here.
  mpz_class lhs = s * k - (intFromBytes(digest) + r * priv->D);
  mpz_mod(lhs.get_mpz_t(), lhs.get_mpz_t(), c.N.get_mpz_t());
  EXPECT_EQ(lhs, 0);
  EXPECT_TRUE(Verify(priv->Public, digest, r, s));

  // The first nonce draw already fails, and Sign must pass that error on instead of retrying.
  FixedReader empty("");
  auto failed = Sign(empty, *priv, digest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "source exhausted");
}

TEST(Ecdsa, SignVerifyRoundTripsAndRejections) {
  // The 32-byte digest is used whole on S256 but cut to 21 bytes and shifted by 7 bits on S160.
  for (const auto* curve : {&S256(), &S160()}) {
    const auto& c = *curve;
    for (int i = 0; i < 20; ++i) {
      auto d = randFieldElement(c, base::cryptoRand());
      ASSERT_TRUE(d);
      auto priv = GenerateFromPrivateKey(*d, c);
      ASSERT_TRUE(priv);
      std::string digest = sha256("message " + std::to_string(i));
      auto sig = Sign(base::cryptoRand(), *priv, digest);
      ASSERT_TRUE(sig);
      const auto& [r, s] = *sig;
      EXPECT_TRUE(Verify(priv->Public, digest, r, s));
      EXPECT_FALSE(Verify(priv->Public, sha256("other"), r, s));
      // If s is N-1, s + 1 equals N and fails the range check; otherwise it fails the signature
      // equation.
      EXPECT_FALSE(Verify(priv->Public, digest, r, s + 1));
      auto other = GenerateFromPrivateKey(*d + 1, c);
      EXPECT_FALSE(Verify(other->Public, digest, r, s));
    }
  }
}

TEST(Ecdsa, VerifyEarlyRejections) {
  const auto& c = S256();
  auto priv = GenerateFromPrivateKey(42, c);
  std::string digest = sha256("x");
  auto sig = Sign(base::cryptoRand(), *priv, digest);
  ASSERT_TRUE(sig);
  const auto& [r, s] = *sig;
  // The unmodified signature must pass first, so that each refusal below comes from the one value
  // changed.
  ASSERT_TRUE(Verify(priv->Public, digest, r, s));
  struct Case {
    const char* name;
    mpz_class r, s;
  } cases[] = {{"r = 0", 0, s}, {"s = 0", r, 0}, {"r = N", c.N, s}, {"s = N", r, c.N}, {"r + N", r + c.N, s}};
  for (const auto& tc : cases) EXPECT_FALSE(Verify(priv->Public, digest, tc.r, tc.s)) << tc.name;
  // A public key off the curve is never accepted.
  PublicKey offCurve = priv->Public;
  offCurve.Y += 1;
  EXPECT_FALSE(Verify(offCurve, digest, r, s));
}

TEST(Ecdsa, SigningTwiceGivesDifferentSignatures) {
  auto priv = GenerateFromPrivateKey(7, S256());
  std::string digest = sha256("same");
  auto a = Sign(base::cryptoRand(), *priv, digest), b = Sign(base::cryptoRand(), *priv, digest);
  ASSERT_TRUE(a && b);
  // r depends only on the nonce and the curve, so different values prove that the two calls drew
  // different nonces.
  EXPECT_NE(a->first, b->first);
  EXPECT_TRUE(Verify(priv->Public, digest, a->first, a->second));
  EXPECT_TRUE(Verify(priv->Public, digest, b->first, b->second));
}

}  // namespace
}  // namespace fenwox::bitecdsa
