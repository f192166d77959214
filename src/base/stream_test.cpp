/*
 * Runs the stream helpers and adapters against a source that delivers small pieces, so that loops
 * which expect a full read in one go would fail. The source can also end with a chosen error,
 * which separates a clean end from a cut and from a real failure. The buffered reader gets buffers
 * smaller than its data, so refills happen in the middle of the work.
 */
#include "base/stream.h"

#include <gtest/gtest.h>

namespace fenwox::base {
namespace {

// Hands out its text in pieces of at most `step` bytes, then an error.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string s, size_t step, Error end = ErrEOF) : s_(std::move(s)), step_(step), end_(end) {}
  Result<size_t> read(std::span<char> buf) override {
    if (pos_ >= s_.size()) return fail(end_);
    // The caller's room, the step and the remaining text each cap the piece; step must be above
    // zero or a read would return no bytes.
    size_t n = std::min({buf.size(), step_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t step_;
  Error end_;
  size_t pos_ = 0;
};

TEST(Streams, ReadFullTellsCleanEndFromCutShort) {
  char buf[4];
  TrickleReader whole("abcd", 1);
  EXPECT_TRUE(readFull(whole, buf));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // The first call took all four bytes, so this one meets the end before its first byte.
  EXPECT_TRUE(readFull(whole, buf).error().is(ErrEOF));
  TrickleReader shortOne("ab", 1);
  EXPECT_TRUE(readFull(shortOne, buf).error().is(ErrUnexpectedEOF));
  Error broken = Error::make("broken");
  TrickleReader failing("ab", 1, broken);
  // Two bytes had arrived, yet the source's own error comes through instead of ErrUnexpectedEOF.
  EXPECT_EQ(readFull(failing, buf).error(), broken);
}

TEST(Streams, LimitedReaderStopsAtItsLimit) {
  TrickleReader src("0123456789", 3);
  LimitedReader limited(src, 5);
  // The source gives 3 bytes, then the limiter cuts the next request to 2.
  EXPECT_EQ(*readAll(limited), "01234");
  EXPECT_EQ(*readAll(src), "56789");  // nothing beyond the limit was consumed
}

TEST(Streams, CopyAndCopyN) {
  TrickleReader src(std::string(200000, 'x'), 7000);
  StringWriter dst;
  EXPECT_EQ(*copy(dst, src), 200000u);
  EXPECT_EQ(dst.text.size(), 200000u);
  TrickleReader shortSrc("abc", 2);
  DiscardWriter sink;
  EXPECT_TRUE(copyN(sink, shortSrc, 5).error().is(ErrUnexpectedEOF));
  StringReader tooLong("abcdef");
  EXPECT_FALSE(readAll(tooLong, 3));
}

TEST(Streams, BufferedReaderLinesAndPeek) {
  TrickleReader src("first\nsecond\nlast", 2);
  // The text is longer than the 8-byte buffer, so reading it forces unread bytes to be moved and
  // the buffer refilled.
  BufferedReader br(src, 8);
  EXPECT_EQ(*br.peek(3), "fir");
  EXPECT_EQ(*br.readUntil('\n'), "first\n");
  EXPECT_EQ(*br.readByte(), 's');
  EXPECT_EQ(*br.readUntil('\n'), "econd\n");
  EXPECT_EQ(*br.readUntil('\n'), "last");  // the rest comes before the end
  EXPECT_TRUE(br.readUntil('\n').error().is(ErrEOF));

  TrickleReader longLine(std::string(100, 'a') + "\n", 10);
  BufferedReader limited(longLine, 16);
  // Pieces of 10 bring the collected text to exactly 50, which still passes; the sixth makes 60
  // and fails before the delimiter is reached.
  EXPECT_FALSE(limited.readUntil('\n', 50));
}

TEST(Streams, BufferedReaderPassesLargeReadsAndKeepsEveryByte) {
  std::string data;
  // 31 is odd, so the byte pattern repeats only every 256 bytes and small shifts or swaps show up.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31));
  TrickleReader src(data, 5000);
  BufferedReader br(src, 1024);
  std::string got;
  std::vector<char> buf(4096);
  // A large request that meets buffered bytes gets just those: after the one-byte read 1023
  // remain, and the request for 3000 returns 1023.
  size_t sizes[] = {1, 3000, 17, 4096, 100};
  for (size_t k = 0;; ++k) {
    auto n = br.read(std::span<char>(buf.data(), sizes[k % 5]));
    if (!n) {
      EXPECT_TRUE(n.error().is(ErrEOF));
      break;
    }
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace fenwox::base
