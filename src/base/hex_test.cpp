/*
 * Runs the hex functions over round trips, malformed texts and a caller's buffer.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace fenwox::base {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hexEncode(std::string_view()), "");
  auto back = hexDecode("00ABff");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string("\x00\xab\xff", 3));
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Covers all 256 byte values; a failed decode becomes an empty string and so cannot equal the
  // input.
  EXPECT_EQ(hexDecode(hexEncode(all)).value_or(""), all);
  EXPECT_EQ(hexDigitValue('7'), 7);
  EXPECT_EQ(hexDigitValue('f'), 15);
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
  EXPECT_EQ(hexDigitValue('\xff'), -1);
}

// A bad digit anywhere is reported before an odd length.
TEST(Hex, MalformedTextNamesTheFirstBadByteElseTheOddLength) {
  struct Case {
    std::string text;
    bool oddLength;
    size_t offset;
    unsigned char byte;
  } cases[] = {
      {"abc", true, 0, 0},
      {"a", true, 0, 0},
      {"zz", false, 0, 'z'},
      {"0g", false, 1, 'g'},
      {"00112g", false, 5, 'g'},
      {"abcdeg1", false, 5, 'g'},  // odd, but the bad digit counts first
      {"12 4", false, 2, ' '},
      {"0\xff", false, 1, 0xff},
  };
  for (const auto& c : cases) {
    auto r = hexDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().oddLength, c.oddLength) << c.text;
    // Offset and byte carry meaning only when a bad digit was found.
    if (!c.oddLength) {
      EXPECT_EQ(r.error().offset, c.offset) << c.text;
      EXPECT_EQ(r.error().byte, c.byte) << c.text;
    }
  }
}

TEST(Hex, DecodesIntoTheLeadingBytes) {
  std::array<unsigned char, 4> buf = {9, 9, 9, 9};
  // An empty optional means success, hence EXPECT_FALSE. Four digits fill two bytes, and the two
  // nines after them must survive.
  EXPECT_FALSE(hexDecodeInto("0aFF", buf));
  EXPECT_EQ(buf, (std::array<unsigned char, 4>{0x0a, 0xff, 9, 9}));
  auto e = hexDecodeInto("0a0", buf);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->oddLength);
  // The length is even, so the second pair fails inside the loop and the rescan finds x at offset
  // 3.
  e = hexDecodeInto("0a0x", buf);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->offset, 3u);
}

}  // namespace
}  // namespace fenwox::base
