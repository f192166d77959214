/*
 * Checks the byte counts of both wrappers over in-memory streams, and over a writer that fails, to
 * show that only successful calls are counted.
 */
#include "metrics/counting_stream.h"

#include <gtest/gtest.h>

#include "base/stream.h"

namespace fenwox::metrics {
namespace {

// Fails every write.
class BrokenWriter : public base::Writer {
 public:
  base::Result<void> write(std::span<const char>) override { return base::fail(base::Error::make("broken")); }
};

TEST(CountingStreamTest, CountsWhatPassesOnly) {
  Counter written, read;
  base::StringWriter out;
  CountingWriter w(out, written);
  ASSERT_TRUE(base::writeString(w, "hello "));
  ASSERT_TRUE(base::writeString(w, "world"));
  EXPECT_EQ(out.text, "hello world");
  // 6 bytes of "hello " plus 5 of "world".
  EXPECT_EQ(written.value(), 11u);

  BrokenWriter broken;
  // Shares the counter that already stands at 11, so a wrongly counted "lost" would show as 15.
  CountingWriter failing(broken, written);
  EXPECT_FALSE(base::writeString(failing, "lost"));
  EXPECT_EQ(written.value(), 11u);

  base::StringReader in("some bytes");
  CountingReader r(in, read);
  auto all = base::readAll(r);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "some bytes");
  EXPECT_EQ(read.value(), 10u);  // the end of data (ErrEOF) adds nothing
}

}  // namespace
}  // namespace fenwox::metrics
