#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace fenwox::base {
namespace {

TEST(Base64, KnownVectorsAndRoundTrips) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string(1, '\0'), "AA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    auto back = base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded << ": " << back.error().message();
    EXPECT_EQ(*back, c.plain);
  }
  std::mt19937 rng(7);
  for (size_t n = 0; n < 200; ++n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, s);
  }
}

// The offset is that of the first byte no valid text could have there; a
// text cut short is malformed at its end.
TEST(Base64, MalformedTextNamesTheFirstByteThatCannotStand) {
  struct Case {
    std::string text;
    size_t offset;
  } cases[] = {
      // Data after the padding: "AA=" could still become "AA==".
      {"AA=A", 3},
      {"Zg=a", 3},
      // Padding after a character whose unused bits are not zero: "AB" and
      // "ABC" are good beginnings ("ABCD"), the "=" is what cannot stand.
      {"AB==", 2},
      {"AB=", 2},
      {"ABC=", 3},
      {"Zh==", 2},
      {"QR==", 2},
      {"QUJ=", 3},
      {"AB==AAAA", 2},
      // Padding too early.
      {"====", 0},
      {"=AAA", 0},
      {"A===", 1},
      // Cut short.
      {"A", 1},
      {"AB", 2},
      {"ABC", 3},
      {"AA=", 3},
      {"ABCDE", 5},
      {"Zm9vYg=", 7},
      // Anything after a padded quantum.
      {"AA==AAAA", 4},
      {"AAA=AAAA", 4},
      {"Zg==Zg==", 4},
      {"AA==\n", 4},
      // Bytes outside the alphabet, blanks and line breaks included.
      {"AB*D", 2},
      {"Zm9v!A==", 4},
      {"ABCD!", 4},
      {" AAAA", 0},
      {"AAAA\nAAAA", 4},
      {"AA-_", 2},
      {"\xff" "AAA", 0},
      {std::string("AA\0A", 4), 2},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.text;
  }
}

}  // namespace
}  // namespace fenwox::base
