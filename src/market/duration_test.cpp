/*
 * Checks `ParseDuration` with accepted texts and their values, then with refused ones and one
 * exact message.
 */
#include "market/duration.h"

#include <gtest/gtest.h>

namespace fenwox::market {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"60s", 60s}, {"10m", 10min}, {"1h30m", 90min}, {"1.5s", 1500ms}, {"250ms", 250ms}, {"3us", 3us}, {"7ns", 7ns},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Ends the test on a failure, as the next line reads the value.
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(ParseDuration, Errors) {
  // In turn: empty, no digits, no unit, unknown unit, sign, second point, overflow.
  for (const char* bad : {"", "s", "10", "1d", "-5s", "1..5s", "9999999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("1d").error().message(), "unknown unit \"d\" in duration \"1d\"");
}

}  // namespace
}  // namespace fenwox::market
