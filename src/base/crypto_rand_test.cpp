/*
 * Checks that the random source fills whole buffers and reports the length.
 */
#include "base/crypto_rand.h"

#include <gtest/gtest.h>

#include <string>

namespace fenwox::base {
namespace {

TEST(CryptoRand, FillsBuffers) {
  std::string a(1000, '\0'), b(1000, '\0');
  ASSERT_TRUE(readFull(cryptoRand(), std::span<char>(a.data(), a.size())));
  ASSERT_TRUE(readFull(cryptoRand(), std::span<char>(b.data(), b.size())));
  // Two equal draws of 1000 random bytes are too unlikely to make this flaky.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(1000, '\0'));
  auto n = cryptoRand().read(std::span<char>(a.data(), 17));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 17u);
}

}  // namespace
}  // namespace fenwox::base
