#include "oxel/remotesync/batched_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenwox::oxel::remotesync {
namespace {

// Records each write it is given; fails from write number `failAt` (1-based) on.
class RecordingSink : public base::Writer {
 public:
  explicit RecordingSink(int failAt = 0) : failAt_(failAt) {}
  base::Result<void> write(std::span<const char> data) override {
    ++attempts;
    if (failAt_ > 0 && attempts >= failAt_) return base::fail(base::Error::make("sink broke"));
    writes.push_back(data.size());
    text.append(data.data(), data.size());
    return base::ok();
  }
  int attempts = 0;
  std::vector<size_t> writes;
  std::string text;

 private:
  int failAt_;
};

// What reaches the sink for a sequence of writes (0: a flush) through a
// batch of 10 bytes.
TEST(BatchedWriterTest, PassesOnFullBatchesAndWhatAFlushFinds) {
  struct Case {
    std::vector<size_t> ops;
    std::vector<size_t> writes;
  } cases[] = {
      {{3, 3, 3}, {}},                // gathered, nothing passed yet
      {{3, 3, 3, 0}, {9}},            // the flush passes it on
      {{4, 6}, {10}},                 // a full batch goes at once
      {{4, 7}, {4}},                  // what does not fit: the batch goes, the write is buffered
      {{4, 7, 0}, {4, 7}},
      {{4, 25}, {4, 25}},             // larger than the batch: straight after the batch
      {{25, 3, 0}, {25, 3}},
      {{0, 0, 2, 0, 0}, {2}},         // empty flushes write nothing
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    BatchedWriter w(sink, 10);
    std::string want;
    char next = 'a';
    for (size_t op : c.ops) {
      if (op == 0) {
        ASSERT_TRUE(w.flush());
        continue;
      }
      std::string piece(op, next++);
      want += piece;
      ASSERT_TRUE(w.write(piece));
    }
    EXPECT_EQ(sink.writes, c.writes);
    EXPECT_EQ(sink.text, want.substr(0, sink.text.size()));
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(sink.text, want);
  }
}

// The sink's first error ends the stream: the write or flush that met it
// and every later one fail with it, and the sink is not tried again.
TEST(BatchedWriterTest, SinkErrorIsSticky) {
  RecordingSink sink(2);
  BatchedWriter w(sink, 8);
  ASSERT_TRUE(w.write(std::string("12345678")));  // passed on
  ASSERT_TRUE(w.write(std::string("abc")));       // buffered
  auto f = w.flush();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "sink broke");
  EXPECT_EQ(sink.attempts, 2);
  for (int i = 0; i < 2; ++i) {
    auto r = i == 0 ? w.write(std::string("x")) : w.flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sink broke");
  }
  EXPECT_EQ(sink.attempts, 2);
  EXPECT_EQ(sink.text, "12345678");
}

// A flushing read passes on the batch before it reads; a failed flush fails
// the read without reading.
TEST(BatchedWriterTest, FlushBeforeReadFlushesFirst) {
  RecordingSink sink;
  BatchedWriter w(sink, 100);
  base::StringReader src("wish");
  FlushBeforeRead r(src, w);
  ASSERT_TRUE(w.write(std::string("chunk")));
  char buf[8];
  auto n = r.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "wish");
  EXPECT_EQ(sink.text, "chunk");

  RecordingSink broken(1);
  BatchedWriter bw(broken, 100);
  base::StringReader src2("wish");
  FlushBeforeRead r2(src2, bw);
  ASSERT_TRUE(bw.write(std::string("chunk")));
  auto m = r2.read(buf);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "sink broke");
  auto rest = src2.read(buf);  // the source was left alone
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 4u);
}

}  // namespace
}  // namespace fenwox::oxel::remotesync
