/*
 * Checks how handprints are built, printed and compared, using made-up keys that differ in their
 * first byte, which decides their order, or in the two tail bytes that the printed form shows.
 * Unfilled fingers are covered too, since they count as shared like any other.
 */
#include "client/assist/handprint.h"

#include <gtest/gtest.h>

#include <vector>

namespace fenwox::client::assist {
namespace {

// A key whose first byte is `first` and whose last two bytes are `tail`.
oxel::SKey key(unsigned char first, uint16_t tail = 0) {
  oxel::SKey k;
  k.bytes[0] = first;
  k.bytes[30] = static_cast<unsigned char>(tail >> 8);
  k.bytes[31] = static_cast<unsigned char>(tail);
  return k;
}

TEST(HandprintTest, KeepsTheFourSmallestDistinctKeysAscending) {
  // After 9, 3 and 7 the repeated 3 is ignored, 1 fills the last place, 8 pushes out 9 and 2
  // pushes out 8, leaving 1, 2, 3, 7.
  std::vector<oxel::SKey> keys = {key(9), key(3), key(7), key(3), key(1), key(8), key(2), unfilledFinger()};
  Handprint h = HandprintFromKeys(keys);
  EXPECT_EQ(h.fingers[0], key(1));
  EXPECT_EQ(h.fingers[1], key(2));
  EXPECT_EQ(h.fingers[2], key(3));
  EXPECT_EQ(h.fingers[3], key(7));

  Handprint few = HandprintFromKeys(std::vector<oxel::SKey>{key(5), key(5), unfilledFinger()});
  EXPECT_EQ(few.fingers[0], key(5));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(few.fingers[i], unfilledFinger());
}

TEST(HandprintTest, StringShowsTheLastTwoBytesOfEachFinger) {
  Handprint h = HandprintFromKeys(std::vector<oxel::SKey>{key(1, 0x0a1b), key(2, 0x2c3d), key(3, 0x4e5f)});
  EXPECT_EQ(h.String(), "0a1b.2c3d.4e5f.ffff");
  EXPECT_EQ(Handprint().String(), "ffff.ffff.ffff.ffff");
}

TEST(HandprintTest, MatchesCountsSharedFingers) {
  auto hp = [](std::vector<oxel::SKey> keys) { return HandprintFromKeys(keys); };
  Handprint a = hp({key(1), key(2), key(3), key(4)});
  struct Case {
    Handprint other;
    int shared;
  };
  const Case cases[] = {
      {hp({key(1), key(2), key(3), key(4)}), 4},
      {hp({key(1), key(2), key(3), key(5)}), 3},  // three positions coincide
      {hp({key(0), key(2), key(3), key(4)}), 3},
      {hp({key(1), key(2), key(6), key(7)}), 2},  // two do not reach 3
      {hp({key(5), key(6), key(7), key(8)}), 0},
  };
  for (const auto& c : cases) {
    // Trying each threshold pins the exact count: with three shared, 1 to 3 must match and 4 must
    // not. The swapped call shows that the order of the two does not matter.
    for (int threshold = 1; threshold <= 4; ++threshold) {
      EXPECT_EQ(a.Matches(c.other, threshold), c.shared >= threshold) << c.other.String() << " t=" << threshold;
      EXPECT_EQ(c.other.Matches(a, threshold), c.shared >= threshold);
    }
  }
  // Two different single-chunk files share their three unfilled fingers.
  EXPECT_TRUE(hp({key(1)}).Matches(hp({key(2)}), 3));
  // With two chunks each, only two unfilled fingers are shared, one short of 3.
  EXPECT_FALSE(hp({key(1), key(3)}).Matches(hp({key(2), key(4)}), 3));
}

TEST(HandprintTest, FromSyncInfoTakesEveryChunkKey) {
  oxel::remotesync::SyncInfo s;
  // The second 4 is ignored and 9 is pushed out by 7.
  for (unsigned char b : {6, 4, 9, 4, 1, 7}) s.Chunks.push_back({key(b), 10});
  Handprint h = HandprintFromSyncInfo(s);
  EXPECT_EQ(h, HandprintFromKeys(std::vector<oxel::SKey>{key(1), key(4), key(6), key(7)}));
  EXPECT_EQ(HandprintFromSyncInfo(oxel::remotesync::SyncInfo{}), Handprint());
}

}  // namespace
}  // namespace fenwox::client::assist
