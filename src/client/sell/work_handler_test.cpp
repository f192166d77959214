/*
 * Exercises verifyBuyerSecret on a digest built from fixed values, without a sell or transaction.
 */
#include "client/sell/work_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"

namespace fenwox::client {
namespace {

TEST(VerifyBuyerSecretTest, SecretMustHashWithTheWorkHashToTheWorkSecretHash) {
  Thash workHash = *Thash::FromHex(std::string(64, '3'));
  Thash secret = *Thash::FromHex(std::string(64, '9'));
  auto digest = base::Sha256().update(workHash.view()).update(secret.view()).finish();
  Thash workSecretHash = *Thash::FromBytes(base::digestBytes(digest));
  EXPECT_TRUE(verifyBuyerSecret(workHash, workSecretHash, secret));
  // The same two values in the other order: the digest depends on which comes first.
  auto swapped = verifyBuyerSecret(secret, workSecretHash, workHash);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "buyer's secret does not match work hash and work secret hash");
  Thash other = secret;
  // One flipped bit in the last byte, 0x99 to 0x98, is enough to fail.
  other.bytes[31] ^= 1;
  EXPECT_FALSE(verifyBuyerSecret(workHash, workSecretHash, other));
}

}  // namespace
}  // namespace fenwox::client
