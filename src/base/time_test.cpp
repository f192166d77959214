#include "base/time.h"

#include <iterator>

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
                          "2024-02-29T00:00:00Zjunk", "1900-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
                          "0100-02-29T00:00:00Z", "0000-02-30T00:00:00Z", "9999-13-01T00:00:00Z",
                          "0000-00-01T00:00:00Z", "2024-01-00T00:00:00Z", "2024-04-31T00:00:00Z",
                          "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00+24:00",
                          "2024-01-01T00:00:00-23:60", "-0001-12-31T00:00:00Z", "10000-01-01T00:00:00Z",
                          "+2024-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

// Every year RFC 3339 can write is held exactly: parsed, printed back byte
// for byte and ordered by instant, far beyond what 64-bit nanoseconds reach.
TEST(Time, HoldsEveryYearExactly) {
  const char* texts[] = {
      "0000-01-01T00:00:00Z",
      "0000-01-01T00:00:00+23:59",  // the earliest instant: in the year before 0000 in UTC
      "0000-01-01T00:00:00-23:59",
      "0000-02-29T12:30:00.5Z",  // 0000 is a leap year (divisible by 400)
      "0000-12-31T23:59:59.999999999Z",
      "0001-01-01T00:00:00Z",
      "0001-01-01T00:00:00.000000001Z",
      "0400-02-29T00:00:00-05:00",
      "1600-02-29T23:59:59+01:00",
      "1677-09-21T00:12:43.145224191Z",  // just before 64-bit nanoseconds begin
      "1969-12-31T23:59:59.999999999Z",
      "1970-01-01T00:00:00Z",
      "1970-01-01T00:00:00.000000001Z",
      "2000-02-29T00:00:00Z",
      "2262-04-11T23:47:16.854775808Z",  // just after 64-bit nanoseconds end
      "9996-02-29T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z",
      "9999-12-31T23:59:59.999999999+23:59",
      "9999-12-31T23:59:59.999999999-23:59",  // the latest instant: in the year after 9999 in UTC
  };
  for (const char* text : texts) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message();
    EXPECT_EQ(formatRFC3339(*t), text);
  }

  // Ordered by instant, whatever the zone.
  const char* ascending[] = {
      "0000-01-01T00:00:00+23:59", "0000-01-01T00:00:00Z",          "0000-01-01T00:00:00-23:59",
      "0000-03-01T00:00:00Z",      "0001-01-01T00:00:00Z",          "1969-12-31T23:59:59.999999999Z",
      "1970-01-01T00:00:00Z",      "2262-04-11T23:47:16.854775808Z", "9999-12-31T23:59:59.999999999+23:59",
      "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999-23:59",
  };
  for (size_t i = 1; i < std::size(ascending); ++i) {
    auto a = parseRFC3339(ascending[i - 1]), b = parseRFC3339(ascending[i]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(*a, *b) << ascending[i - 1] << " < " << ascending[i];
    EXPECT_NE(*a, *b);
  }
  // The same instant in other zones, at both ends of the range.
  struct Same {
    const char* a;
    const char* b;
  } same[] = {
      {"0001-01-01T00:59:00+00:59", "0001-01-01T00:00:00Z"},
      {"0000-03-01T00:30:00+01:00", "0000-02-29T23:30:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:00:59.999999999-00:59"},
      {"9999-12-31T00:00:00Z", "9999-12-31T23:59:00+23:59"},
  };
  for (const auto& c : same) {
    auto a = parseRFC3339(c.a), b = parseRFC3339(c.b);
    ASSERT_TRUE(a && b) << c.a;
    EXPECT_EQ(*a, *b) << c.a << " = " << c.b;
    EXPECT_EQ(formatRFC3339(*a), c.a) << "each keeps its own zone";
    EXPECT_EQ(formatRFC3339(*b), c.b);
  }
  // More than nine digits are cut; trailing zeros go; "+00:00" and lower case print canonically.
  struct Canon {
    const char* in;
    const char* out;
  } canon[] = {
      {"0000-01-01T00:00:00.1234567891Z", "0000-01-01T00:00:00.123456789Z"},
      {"9999-12-31T23:59:59.500000000+23:59", "9999-12-31T23:59:59.5+23:59"},
      {"0001-01-01t00:00:00+00:00", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00-00:00", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:58.000z", "2024-02-29T23:59:58Z"},
  };
  for (const auto& c : canon) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.out);
  }
}

// The zero Time is 0001-01-01T00:00:00Z, the market's "never set", and it
// round-trips as that text.
TEST(Time, ZeroIsTheFirstInstantOfYearOne) {
  Time never;
  EXPECT_TRUE(never.isZero());
  EXPECT_EQ(formatRFC3339(never), "0001-01-01T00:00:00Z");
  auto parsed = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
  EXPECT_EQ(*parsed, never);
  EXPECT_EQ(formatRFC3339(*parsed), "0001-01-01T00:00:00Z");
  // The same instant in another zone is zero too, and keeps its text.
  auto shifted = parseRFC3339("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(shifted);
  EXPECT_TRUE(shifted->isZero());
  EXPECT_EQ(formatRFC3339(*shifted), "0001-01-01T01:00:00+01:00");
  for (const char* text : {"1970-01-01T00:00:00Z", "0000-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00.000000001Z"}) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->isZero()) << text;
  }
  EXPECT_FALSE(Time::now().isZero());
}

TEST(Time, InstantsMoveByDurations) {
  // From the system clock, before and after the epoch.
  Instant before(sys_time<nanoseconds>(nanoseconds(-1)));
  EXPECT_EQ(before.seconds, -1);
  EXPECT_EQ(before.nanos, 999999999);
  EXPECT_EQ(formatRFC3339(Time::utc(before)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(formatRFC3339(Time::utc(sys_days(year(2024) / 2 / 29))), "2024-02-29T00:00:00Z");
  auto now = system_clock::now();
  EXPECT_EQ(Instant(now).sysTime(), time_point_cast<nanoseconds>(now));

  auto t = parseRFC3339("9999-12-31T23:00:00.75+01:00");
  ASSERT_TRUE(t);
  Time later = *t;
  later.instant += minutes(59) + seconds(59) + milliseconds(249);
  EXPECT_EQ(formatRFC3339(later), "9999-12-31T23:59:59.999+01:00");
  later.instant -= nanoseconds(999000001);
  EXPECT_EQ(formatRFC3339(later), "9999-12-31T23:59:58.999999999+01:00");
  EXPECT_EQ(later.instant - t->instant, minutes(59) + seconds(58) + nanoseconds(249999999));
  EXPECT_EQ(t->instant - later.instant, -(minutes(59) + seconds(58) + nanoseconds(249999999)));

  // Distances beyond 292 years saturate instead of overflowing.
  auto first = parseRFC3339("0000-01-01T00:00:00Z"), last = parseRFC3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(first && last);
  EXPECT_EQ(last->instant - first->instant, nanoseconds::max());
  EXPECT_EQ(first->instant - last->instant, nanoseconds::min());
  EXPECT_EQ(first->instant.sysTime(), sys_time<nanoseconds>(nanoseconds::min()));
  // Arithmetic may leave the RFC 3339 range; such a year keeps its sign or fifth digit.
  Time past = *first;
  past.instant -= seconds(1);
  EXPECT_EQ(formatRFC3339(past), "-0001-12-31T23:59:59Z");
  Time future = *last;
  future.instant += seconds(1);
  EXPECT_EQ(formatRFC3339(future), "10000-01-01T00:00:00Z");
  EXPECT_FALSE(parseRFC3339(formatRFC3339(past)));
  EXPECT_FALSE(parseRFC3339(formatRFC3339(future)));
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
