#include "bitelliptic/bitcurve.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "testing/fixed_reader.h"

namespace fenwox::bitelliptic {
namespace {

struct NamedCurve {
  const char* name;
  const BitCurve& (*get)();
  int bits;
  unsigned long b;
};
const NamedCurve kCurves[] = {
    {"secp160k1", S160, 160, 7}, {"secp192k1", S192, 192, 3}, {"secp224k1", S224, 224, 5}, {"secp256k1", S256, 256, 7}};

std::string bytesOf(const mpz_class& v) { return minimalBytes(v); }

// Group laws that hold only with the right parameters and formulas: the base
// point is on the curve, N·G is infinity, (N−1)·G is −G, and the ways of
// reaching 2G and 3G agree.
TEST(BitCurve, GroupLawsOnAllCurves) {
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.name);
    const BitCurve& curve = c.get();
    EXPECT_EQ(curve.BitSize, c.bits);
    EXPECT_EQ(curve.B, c.b);
    EXPECT_TRUE(curve.IsOnCurve(curve.Gx, curve.Gy));
    EXPECT_FALSE(curve.IsOnCurve(curve.Gx, curve.Gy + 1));
    EXPECT_FALSE(curve.ScalarBaseMult(bytesOf(curve.N)).has_value());
    auto minusG = curve.ScalarBaseMult(bytesOf(curve.N - 1));
    ASSERT_TRUE(minusG);
    EXPECT_EQ(*minusG, (Point{curve.Gx, curve.P - curve.Gy}));

    auto two = curve.ScalarBaseMult(std::string("\x00\x02", 2));
    auto dbl = curve.Double(curve.Gx, curve.Gy);
    ASSERT_TRUE(two && dbl);
    EXPECT_EQ(*two, *dbl);
    EXPECT_TRUE(curve.IsOnCurve(two->X, two->Y));
    auto three = curve.ScalarBaseMult("\x03");
    auto sum = curve.Add(curve.Gx, curve.Gy, two->X, two->Y);
    ASSERT_TRUE(three && sum);
    EXPECT_EQ(*three, *sum);

    // (a + b)·G = a·G + b·G for scalars of full size.
    mpz_class a = (curve.N >> 3) + 12345, b = (curve.N >> 1) + 777;
    auto pa = curve.ScalarBaseMult(bytesOf(a)), pb = curve.ScalarBaseMult(bytesOf(b));
    auto pab = curve.ScalarBaseMult(bytesOf(a + b));
    ASSERT_TRUE(pa && pb && pab);
    EXPECT_EQ(curve.Add(pa->X, pa->Y, pb->X, pb->Y), pab);
    // k·(m·G) = (k·m)·G.
    auto km = curve.ScalarMult(pa->X, pa->Y, "\x05");
    EXPECT_EQ(km, curve.ScalarBaseMult(bytesOf(a * 5)));
  }
}

TEST(BitCurve, KnownMultiplesOfSecp256k1) {
  const BitCurve& c = S256();
  auto two = c.ScalarBaseMult("\x02");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->X.get_str(16), "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
  EXPECT_EQ(two->Y.get_str(16), "1ae168fea63dc339a3c58419466ceaeef7f632653266d0e1236431a950cfe52a");
  auto three = c.ScalarBaseMult("\x03");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->X.get_str(16), "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
  EXPECT_EQ(three->Y.get_str(16), "388f7b0f632de8140fe337e62a37f3566500a99934c2231b6cb9fd7584b8e672");
}

TEST(BitCurve, ScalarMultEdgeCases) {
  const BitCurve& c = S256();
  EXPECT_FALSE(c.ScalarBaseMult(std::string("\x00\x00", 2)).has_value());
  EXPECT_FALSE(c.ScalarBaseMult("").has_value());
  EXPECT_EQ(c.ScalarBaseMult("\x01"), (Point{c.Gx, c.Gy}));
  // Leading zero bytes do not change the scalar.
  EXPECT_EQ(c.ScalarBaseMult(std::string("\x00\x00\x07", 3)), c.ScalarBaseMult("\x07"));
  // Doubling a point with y = 0 (not a curve point here) has no affine result.
  EXPECT_FALSE(c.Double(c.Gx, 0).has_value());
  // Adding a point to its opposite gives no affine result.
  EXPECT_FALSE(c.Add(c.Gx, c.Gy, c.Gx, c.P - c.Gy).has_value());
}

TEST(BitCurve, MarshalAndUnmarshal) {
  const BitCurve& c = S256();
  std::string m = c.Marshal(c.Gx, c.Gy);
  ASSERT_EQ(m.size(), 65u);
  EXPECT_EQ(m[0], '\x04');
  EXPECT_EQ(base::hexEncode(m.substr(1, 32)), c.Gx.get_str(16));
  EXPECT_EQ(c.Unmarshal(m), (Point{c.Gx, c.Gy}));
  // Small coordinates are left-padded.
  std::string small = c.Marshal(1, 2);
  EXPECT_EQ(small, std::string("\x04") + std::string(31, '\0') + "\x01" + std::string(31, '\0') + "\x02");
  EXPECT_EQ(c.Unmarshal(small), (Point{1, 2}));  // not checked to be on the curve
  for (const std::string& bad : {m.substr(0, 64), m + "x", std::string("\x02").append(m, 1), std::string()}) {
    EXPECT_FALSE(c.Unmarshal(bad).has_value()) << bad.size();
  }
  EXPECT_EQ(S160().Marshal(S160().Gx, S160().Gy).size(), 41u);
  EXPECT_EQ(S224().Marshal(S224().Gx, S224().Gy).size(), 57u);
}

using fenwox::testing::FixedReader;

TEST(BitCurve, GenerateKeyMasksAndRetries) {
  const BitCurve& c = S256();
  // 32 zero bytes: the second byte becomes 0x42, so k = 0x0042 00..00.
  FixedReader zeros(std::string(32, '\0'));
  auto key = c.GenerateKey(zeros);
  ASSERT_TRUE(key) << key.error().message();
  std::string expectedK(32, '\0');
  expectedK[1] = 0x42;
  EXPECT_EQ(key->first, expectedK);
  EXPECT_EQ(key->second, c.ScalarBaseMult(expectedK));

  // k = N read in full (after the XOR undoes itself) gives infinity, so a
  // second draw is taken.
  std::string n = paddedBytes(c.N, 32);
  n[1] = static_cast<char>(static_cast<unsigned char>(n[1]) ^ 0x42);
  std::string second(32, '\x11');
  FixedReader retry(n + second);
  auto key2 = c.GenerateKey(retry);
  ASSERT_TRUE(key2);
  second[1] = static_cast<char>(0x11 ^ 0x42);
  EXPECT_EQ(key2->first, second);

  FixedReader shortSource(std::string(10, '\x01'));
  auto failed = c.GenerateKey(shortSource);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "source exhausted");
}

TEST(BitCurve, ByteHelpers) {
  EXPECT_EQ(minimalBytes(0), "");
  EXPECT_EQ(minimalBytes(0x1234), "\x12\x34");
  EXPECT_EQ(paddedBytes(0x1234, 4), std::string("\x00\x00\x12\x34", 4));
  EXPECT_EQ(paddedBytes(0x123456, 2), "\x12\x34\x56");
  EXPECT_EQ(intFromBytes(std::string("\x00\x01\x00", 3)), 256);
}

}  // namespace
}  // namespace fenwox::bitelliptic
