#include "base/format.h"

#include <gtest/gtest.h>

#include <random>

namespace fenwox::base {
namespace {

TEST(Quote, EscapesAsLogLinesPrintThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xe2\x82\xac 5", "\"\xe2\x82\xac 5\""},  // euro sign stays as it is
      {"\xff\xfe", R"("\xff\xfe")"},             // invalid UTF-8 byte by byte
      {"\xc2\x85", R"("\u0085")"},               // C1 control character
      {"\xe2\x82", R"("\xe2\x82")"},             // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Hex, RoundTripsAndRejectsMalformed) {
  std::string out;
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_TRUE(hexDecode("00ABff", out));
  EXPECT_EQ(out, std::string("\x00\xab\xff", 3));
  out = "unchanged";
  EXPECT_FALSE(hexDecode("abc", out));
  EXPECT_FALSE(hexDecode("zz", out));
  EXPECT_EQ(out, "unchanged");
}

TEST(Base64, KnownVectorsAndRoundTrips) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    std::string back;
    EXPECT_TRUE(base64Decode(c.encoded, back));
    EXPECT_EQ(back, c.plain);
  }
  std::mt19937 rng(1);
  for (int n = 0; n < 200; ++n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    std::string back;
    ASSERT_TRUE(base64Decode(base64Encode(s), back));
    EXPECT_EQ(back, s);
  }
}

TEST(Base64, RejectsMalformed) {
  std::string out;
  for (const char* bad : {"Zg=", "Zg==Zg==", "Z===", "Zh==", "Zm9v!A==", "====", "Zg=a"}) {
    EXPECT_FALSE(base64Decode(bad, out)) << bad;
  }
}

TEST(ByteList, PrintsDecimalBytes) {
  EXPECT_EQ(byteList("12"), "[49 50]");
  EXPECT_EQ(byteList(""), "[]");
  EXPECT_EQ(byteList(std::string("\xff\x00", 2)), "[255 0]");
}

}  // namespace
}  // namespace fenwox::base
