/*
 * Checks the date functions in both directions against fixed instants, then the current date
 * against the clock.
 */
#include "net/http_date.h"

#include <gtest/gtest.h>

#include <ctime>

namespace fenwox::net {
namespace {

TEST(HTTPDate, FormatsAndParses) {
  // Covers the epoch, a leap day in a century year, the last second with a four-digit year and a
  // negative time.
  struct Case {
    int64_t seconds;
    std::string text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // The year always has four digits (strftime's %Y would write "999").
      {-30610310400, "Tue, 31 Dec 0999 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatHTTPDate(c.seconds), c.text);
    auto back = parseHTTPDate(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.seconds) << c.text;
  }
  // One instant in the three accepted forms, including a two-digit year and a day padded with a
  // space.
  for (const char* text : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    auto t = parseHTTPDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, 1136214245) << text;
  }
  // The last text starts with a valid date, so a parser that stopped there would accept it.
  for (const char* bad : {"", "yesterday", "Mon, 02 Jan 2006 15:04:05 GMT trailing"}) {
    auto t = parseHTTPDate(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_EQ(t.error().message(), std::string("invalid HTTP date ") + bad);
  }
}

TEST(HTTPDate, CurrentDateIsNow) {
  // Reading the clock on both sides allows for a second that turns over during the call.
  time_t before = ::time(nullptr);
  auto now = parseHTTPDate(currentHTTPDate());
  time_t after = ::time(nullptr);
  ASSERT_TRUE(now.has_value()) << currentHTTPDate();
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, after);
}

}  // namespace
}  // namespace fenwox::net
