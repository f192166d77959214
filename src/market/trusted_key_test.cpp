/*
 * Runs key creation and address derivation against real files in a temporary directory, and checks
 * that results repeat for the same key and differ for another.
 */
#include "market/trusted_key.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/file.h"
#include "testing/temp_dir.h"

namespace fenwox::market {
namespace {

TEST(TrustedKey, CreatedOnceWithModeSixHundredThenLoaded) {
  fenwox::testing::TempDir dir;
  std::string path = dir / "sub/trusted.wif";
  auto first = LoadOrCreateTrustedKey(path);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto second = LoadOrCreateTrustedKey(path);
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)->GetAddress(), (*second)->GetAddress());
}

// The error must surface and the bytes must stay: replacing the file would lose whatever secret it
// held.
TEST(TrustedKey, CorruptFileIsNeitherUsedNorReplaced) {
  fenwox::testing::TempDir dir;
  std::string path = dir / "trusted.wif";
  fenwox::testing::writeFile(path, "not a key");
  EXPECT_FALSE(LoadOrCreateTrustedKey(path));
  EXPECT_EQ(fenwox::testing::readFile(path), "not a key");
}

TEST(DepositAddresses, StablePerParticipantDistinctAcrossParticipantsAndMarkets) {
  fenwox::testing::TempDir dir;
  auto k1 = *LoadOrCreateTrustedKey(dir / "a.wif");
  auto k2 = *LoadOrCreateTrustedKey(dir / "b.wif");
  // Two objects from one key stand for a restart of the same market; k2 stands for another market.
  DepositAddresses d1(k1), d1again(k1), d2(k2);
  std::string alice = "1BoatSLRHtKNngkdXEeobR76b53LETtpyT";
  std::string bob = "1CounterpartyXXXXXXXXXXXXXXXUWLpVr";
  auto a = d1.AddressFor(alice);
  ASSERT_TRUE(a);
  EXPECT_TRUE(isAddress(*a));
  EXPECT_EQ(*a, *d1again.AddressFor(alice));
  EXPECT_NE(*a, *d1.AddressFor(bob));
  EXPECT_NE(*a, *d2.AddressFor(alice));
  // Even the first derived key must differ from the trusted key itself.
  EXPECT_NE(*a, k1->GetAddress());
}

}  // namespace
}  // namespace fenwox::market
