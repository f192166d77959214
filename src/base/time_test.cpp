#include "base/time.h"

#include <gtest/gtest.h>

namespace fenwox::base {
namespace {

using namespace std::chrono;

TEST(Time, FormatsRFC3339WithoutTrailingZeros) {
  auto base = sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(58);
  struct Case {
    nanoseconds frac;
    int32_t offset;
    std::string want;
  } cases[] = {
      {nanoseconds(0), 0, "2024-02-29T23:59:58Z"},
      {nanoseconds(500000000), 0, "2024-02-29T23:59:58.5Z"},
      {nanoseconds(1), 0, "2024-02-29T23:59:58.000000001Z"},
      {nanoseconds(120000), 3600, "2024-03-01T00:59:58.00012+01:00"},
      {nanoseconds(0), -(5 * 3600 + 30 * 60), "2024-02-29T18:29:58-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(Time{base + c.frac, c.offset}), c.want);
}

TEST(Time, ParsesWhatItFormats) {
  for (const char* text : {"2024-02-29T23:59:58Z", "2262-01-01T00:00:00Z", "1678-01-01T00:00:00Z", "2024-03-01T00:59:58.00012+01:00", "1999-12-31T18:29:58.123456789-05:30"}) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(formatRFC3339(*t), text);
  }
  auto a = parseRFC3339("2024-03-01T00:00:00+01:00");
  auto b = parseRFC3339("2024-02-29T23:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // same instant, other zone
}

TEST(Time, RejectsMalformed) {
  for (const char* bad : {"", "2024-02-30T00:00:00Z", "2024-02-29 00:00:00Z", "2024-02-29T24:00:00Z",
                          "2024-02-29T00:00:00", "2024-02-29T00:00:00.Z", "2024-02-29T00:00:00+0100",
                          "2024-02-29T00:00:00Zjunk", "2263-01-01T00:00:00Z", "1677-01-01T00:00:00Z",
                          "9999-12-31T23:59:59.999999999Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(Time, LogTimestampHasDateAndTime) {
  std::string s = logTimestamp(system_clock::now());
  ASSERT_EQ(s.size(), 19u);
  EXPECT_EQ(s[4], '/');
  EXPECT_EQ(s[7], '/');
  EXPECT_EQ(s[10], ' ');
  EXPECT_EQ(s[13], ':');
}

}  // namespace
}  // namespace fenwox::base
