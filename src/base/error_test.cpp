/*
 * Checks that errors are told apart by identity, keep their text and cause through two layers of
 * wrapping, and travel inside a `Result`.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace fenwox::base {
namespace {

const Error ErrSample = Error::sentinel("sample");

TEST(Error, DefaultIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

// Two sentinels made from the same text have separate nodes, so equal messages must not make them
// match.
TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same_text = Error::sentinel("sample");
  EXPECT_TRUE(ErrSample.is(ErrSample));
  EXPECT_FALSE(same_text.is(ErrSample));
  EXPECT_EQ(same_text.message(), ErrSample.message());
}

TEST(Error, WrappingKeepsCauseAndText) {
  Error inner = wrap("Reading failed: {}", ErrSample);
  // `inner` is passed twice: first as the cause that `is` and `cause` follow, then as the argument
  // for the last placeholder.
  Error outer = wrapf(inner, "Directory [{}] is not valid: {}", "/x", inner);
  EXPECT_EQ(inner.message(), "Reading failed: sample");
  EXPECT_EQ(outer.message(), "Directory [/x] is not valid: Reading failed: sample");
  EXPECT_TRUE(outer.is(ErrSample));
  EXPECT_TRUE(outer.is(inner));
  EXPECT_EQ(outer.cause(), inner);
  EXPECT_FALSE(errorf("other {}", 1).is(ErrSample));
}

TEST(Error, ResultCarriesValueOrError) {
  auto good = []() -> Result<int> { return 7; }();
  auto bad = []() -> Result<int> { return fail(ErrSample); }();
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrSample));
}

TEST(Error, PathErrorReadsLikeTheSystemCall) {
  EXPECT_EQ(pathError("open", "/nonexistent", ENOENT).message(), "open /nonexistent: No such file or directory");
}

}  // namespace
}  // namespace fenwox::base
