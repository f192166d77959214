#include "base/format.h"

#include <gtest/gtest.h>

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

TEST(ByteList, PrintsDecimalBytes) {
  EXPECT_EQ(byteList("12"), "[49 50]");
  EXPECT_EQ(byteList(""), "[]");
  EXPECT_EQ(byteList(std::string("\xff\x00", 2)), "[255 0]");
}

}  // namespace
}  // namespace fenwox::base
