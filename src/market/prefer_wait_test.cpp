/*
 * Runs preferredWait over a table of Prefer fields and the seconds expected from them. Each case
 * builds a fresh header, joins its fields into a bracketed label for failure messages, then checks
 * the wait or its absence.
 */
#include "market/prefer_wait.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fenwox::market {
namespace {

// The first wait decides even when it is unusable: "wait=abc, wait=5" gives none, not 5. A comma
// inside quotes does not split, so foo="a,wait=3" holds no wait.
TEST(PreferWait, TheFirstWaitPreferenceCounts) {
  struct Case {
    std::vector<std::string> fields;  // the Prefer fields, in order
    std::optional<int64_t> seconds;   // none: no usable wait
  } cases[] = {
      {{"wait=10"}, 10},
      {{"WAIT=10"}, 10},
      {{"Wait=0"}, 0},
      {{"respond-async, wait=10"}, 10},
      {{"respond-async,wait=10,handling=lenient"}, 10},
      {{"wait = 10"}, 10},
      {{"  wait=10  "}, 10},
      {{"wait=\"10\""}, 10},
      {{"wait=10; foo=bar; baz"}, 10},
      {{"handling=lenient", "wait=7"}, 7},
      {{"wait=5, wait=9"}, 5},
      {{"wait=5", "wait=9"}, 5},
      {{" , ,wait=3"}, 3},
      {{"foo=\"a\\\"b, c\", wait=4"}, 4},
      {{"wait=99999999999999999999"}, int64_t(1) << 31},
      {{}, std::nullopt},
      {{""}, std::nullopt},
      {{"respond-async"}, std::nullopt},
      {{"wait"}, std::nullopt},
      {{"wait="}, std::nullopt},
      {{"wait=abc"}, std::nullopt},
      {{"wait=-1"}, std::nullopt},
      {{"wait=1.5"}, std::nullopt},
      {{"wait=10s"}, std::nullopt},
      {{"wait=10 20"}, std::nullopt},
      {{"wait=\"10"}, std::nullopt},
      {{"waiting=10"}, std::nullopt},
      {{"foo=\"a,wait=3\""}, std::nullopt},
      {{"wait=abc, wait=5"}, std::nullopt},
  };
  for (const auto& c : cases) {
    net::Header h;
    h.set("Accept", "application/json");
    for (const auto& f : c.fields) h.add("Prefer", f);
    std::string shown;
    for (const auto& f : c.fields) shown += "[" + f + "]";
    auto got = preferredWait(h);
    if (!c.seconds) {
      // The streamed text is evaluated only when the expectation fails, so count() is not reached
      // on an empty result.
      EXPECT_FALSE(got) << shown << " gave " << got->count();
    } else {
      // ASSERT leaves the test here, which keeps the dereference below off an empty result.
      ASSERT_TRUE(got) << shown;
      EXPECT_EQ(got->count(), *c.seconds) << shown;
    }
  }
}

}  // namespace
}  // namespace fenwox::market
