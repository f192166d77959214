/*
 * Checks that a wrapped error carries the cause's text and can still be matched against it.
 */
#include <gtest/gtest.h>

#include "base/error.h"

TEST(ErrorSmoke, WrapKeepsCause) {
  using namespace fenwox::base;
  Error root = Error::sentinel("root");
  Error w = wrap("outer: {}", root);
  EXPECT_EQ(w.message(), "outer: root");
  EXPECT_TRUE(w.is(root));
}
