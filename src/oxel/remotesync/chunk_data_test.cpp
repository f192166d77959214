/*
 * Checks the sending side of a transfer against exact bytes, and reads its output back as a
 * receiver would. The first test covers the bit packing of wish lists, the last the reading and
 * refusing of single chunks. The tests between run WriteChunkData over a RAM storage with wish
 * lists made in the test, and judge it by the collected bytes, flushes, callbacks or error.
 * Several also check the storage for leftover references, so a test must drop its own before that
 * check.
 */
#include "oxel/remotesync/chunk_data.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxel/ram/ram_storage.h"
#include "oxel/ram/testing/util.h"
#include "oxel/remotesync/bits.h"
#include "oxel/remotesync/chunk_reader.h"
#include "oxel/remotesync/testing/util.h"
#include "oxel/remotesync/varint.h"

namespace fenwox::oxel::remotesync {
namespace {

using testing::CountingFlushWriter;
using testing::keyChunks;

std::string varint(int64_t v) { return testing::varintBytes(v); }

// Bits fill a byte from the top: 1011 0001 gives b1, written and flushed by the eighth WriteBit.
// The remaining 01 waits for Flush, which pads it with zeros to 0100 0000, or 40.
TEST(BitsTest, PackingFlushesAndPadding) {
  CountingFlushWriter w;
  bitWriter bw(w);
  const std::vector<bool> bits = {true, false, true, true, false, false, false, true, false, true};
  for (bool b : bits) ASSERT_TRUE(bw.WriteBit(b));
  EXPECT_EQ(w.text, "\xb1");
  EXPECT_EQ(w.flushes, 1);
  ASSERT_TRUE(bw.Flush());
  EXPECT_EQ(w.text, "\xb1\x40");
  EXPECT_EQ(w.flushes, 2);
  ASSERT_TRUE(bw.Flush());  // nothing pending: nothing written
  EXPECT_EQ(w.text.size(), 2u);

  base::StringReader sr(w.text);
  base::BufferedReader br(sr);
  bitReader rd(br);
  // The reader can't tell padding from data: it returns the ten written bits and then six zeros.
  // Only the 17th read meets the end of the stream.
  for (size_t i = 0; i < 16; ++i) {
    auto b = rd.ReadBit();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, i < bits.size() && bits[i]) << i;
  }
  EXPECT_TRUE(rd.ReadBit().error().is(base::ErrEOF));
}

class ChunkDataTest : public ::testing::Test {
 protected:
  // Runs WriteChunkData over `contents` (stored) with the given wish list.
  base::Result<void> send(const std::vector<std::string>& contents, const Permutation& perm, std::string wishList,
                          CountingFlushWriter& out, const TransferStatusCallback& cb = nullptr,
                          int64_t initial = 0, const ChunkObserver& observer = nullptr) {
    // These references keep the stored chunks in use until WriteChunkData has returned.
    auto held = testing::storeAll(*store_, contents);
    SyncInfo s = testing::syncInfoOf(contents, perm);
    keyChunks chunks(*store_, s.Chunks);
    base::StringReader wr(wishList);
    base::BufferedReader br(wr, 4096);
    auto r = WriteChunkData(chunks, initial, br, perm, out, cb, observer);
    // The fixture's own references go first, so that the check below sees only what the transfer
    // left.
    held.clear();
    // No reference is left behind, whatever the outcome.
    auto c = store_->checkConsistency(true);
    EXPECT_TRUE(c) << c.error().message();
    return r;
  }
  // GoogleTest builds a new fixture for each test, so chunks never carry over between tests, while
  // several send calls in one test share this storage.
  std::shared_ptr<ram::ramStorage> store_ = ram::makeRamStorage(64 << 20);
};

// A permutation of length 1 keeps file order without placeholders, so 0100 0000 asks for the
// second chunk alone. In the shuffled case the first six bits of 0110 0100 pick B, A and D. Each
// record is a one-byte length plus the content, so the flushes come after 3, 3 + 2 = 5 and 5 + 5 =
// 10 bytes.
TEST_F(ChunkDataTest, SendsOnlyWantedChunksInPositionOrder) {
  CountingFlushWriter out;
  ASSERT_TRUE(send({"aa", "bbb", "c"}, {0}, "\x40", out));
  EXPECT_EQ(out.text, varint(3) + "bbb");
  EXPECT_EQ(out.flushes, 1);

  // Over [2, 1, 0] the positions are _, B, A, C, _, D.
  CountingFlushWriter shuffled;
  ASSERT_TRUE(send({"A", "BB", "CCC", "DDDD"}, {2, 1, 0}, std::string(1, '\x64'), shuffled));  // 0110 0100
  EXPECT_EQ(shuffled.text, varint(2) + "BB" + varint(1) + "A" + varint(4) + "DDDD");
  EXPECT_EQ(shuffled.flushedAt, (std::vector<size_t>{3, 5, 10}));
}

// With no chunks there are still 0 + 256 - 1 = 255 positions, all placeholders, and each needs its
// 0 bit. That takes 32 bytes; 31 bytes hold 248 bits, so the walk fails at the 249th position.
TEST_F(ChunkDataTest, NoChunksWithLongPermutation) {
  Permutation perm(256);
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<int64_t>(255 - i);
  CountingFlushWriter out;
  ASSERT_TRUE(send({}, perm, std::string(32, '\0'), out));
  EXPECT_EQ(out.text, "");
  CountingFlushWriter shortList;
  auto r = send({}, perm, std::string(31, '\0'), shortList);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error reading from wishlist bitstream: EOF");
}

TEST_F(ChunkDataTest, LargestChunkHasThreeByteLength) {
  // The sender sends what it is given: any content of the largest length.
  CountingFlushWriter out;
  ASSERT_TRUE(send({std::string(131072, 'z')}, {0}, "\x80", out));
  // The signed varint doubles a non-negative value: 131072 becomes 262144, which is 16 shifted
  // left by 14. Two groups of seven zero bits therefore come first, each with its continuation bit
  // set, then 10 in hex.
  EXPECT_EQ(out.text.substr(0, 3), "\x80\x80\x10");
  EXPECT_EQ(out.text.size(), 3u + 131072);
}

// A surplus byte is refused even if it is zero, but only after the last position, so "b" has
// already gone out by then. In the last case 0000 1000 sets the fifth bit, the last of 3 + 3 - 1
// positions, where a placeholder stands. The explicit length in the first case keeps the zero
// byte, at which a plain literal would end.
TEST_F(ChunkDataTest, WishListFaults) {
  struct Case {
    std::vector<std::string> contents;
    Permutation perm;
    std::string wish;
    std::string err;
    std::string sent;
  } cases[] = {
      {{"a", "b"}, {0}, std::string("\x40\x00", 2), "wishlist too long", varint(1) + "b"},
      {{"a", "b"}, {0}, "", "error reading from wishlist bitstream: EOF", ""},
      {{"A", "B"}, {1, 0}, "\x80", "receiver requested the empty chunk", ""},
      {{"A", "B", "C"}, {2, 1, 0}, "\x08", "receiver requested the empty chunk", ""},
  };
  for (const auto& c : cases) {
    CountingFlushWriter out;
    auto r = send(c.contents, c.perm, c.wish, out);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_EQ(out.text, c.sent) << c.err;
  }
}

// A source may give any stored file under a listed key: one longer than a
// chunk is refused, not sent.
TEST_F(ChunkDataTest, OversizedFileIsNoChunk) {
  FilePtr big = ram::testing::storeContent(*store_, ram::testing::randomBytes(300000, 4));
  // The listed size is deliberately small: the limit must be applied to the size of the file the
  // source returns, not to the entry.
  std::vector<ChunkInfo> list = {ChunkInfo{big->Key(), 5}};
  keyChunks chunks(*store_, list);
  std::string wish = "\x80";
  base::StringReader wr(wish);
  base::BufferedReader br(wr);
  CountingFlushWriter out;
  auto r = WriteChunkData(chunks, 0, br, {0}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("chunk {} of 300000 bytes exceeds the chunk size limit", big->Key()));
  // Not even the length may be written before the size is checked.
  EXPECT_EQ(out.text, "");
}

TEST_F(ChunkDataTest, StatusCallback) {
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto cb = [&](int64_t left, int64_t done) { calls.emplace_back(left, done); };
  CountingFlushWriter none;
  // Nothing is wanted, so the first counter falls by 2, 3 and 1 from 100 while the second stays 0.
  ASSERT_TRUE(send({"aa", "bbb", "c"}, {0}, std::string(1, '\0'), none, cb, 100));
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{100, 0}, {98, 0}, {95, 0}, {94, 0}}));
  calls.clear();
  CountingFlushWriter some;
  // The observer hears of each chunk once it is written or skipped.
  std::vector<std::pair<int64_t, bool>> seen;
  auto observer = [&](int64_t size, bool held) {
    seen.emplace_back(size, held);
    // "aa" makes 3 bytes with its length, skipping "bbb" adds none, and "c" brings the total to 5.
    EXPECT_EQ(some.text.size(), held ? 3u : size == 2 ? 3u : 5u) << "observed before the chunk was written";
  };
  // The bits 101 send "aa" and "c". Starting from 0, the skipped "bbb" takes the first counter to
  // -3: it goes negative rather than stopping at zero.
  ASSERT_TRUE(send({"aa", "bbb", "c"}, {0}, "\xa0", some, cb, 0, observer));
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {0, 2}, {-3, 2}, {-3, 3}}));
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, bool>>{{2, false}, {3, true}, {1, false}}));
}

// The chunk source's error ends the walk and no reference stays in the ring.
TEST_F(ChunkDataTest, ChunkSourceErrorReleasesTheRing) {
  std::vector<std::string> contents;
  for (int i = 0; i < 20; ++i) contents.push_back("chunk " + std::to_string(i));
  auto held = testing::storeAll(*store_, contents);
  SyncInfo s = testing::syncInfoOf(contents, {4, 2, 0, 1, 3, 7, 6, 5});
  // The 21st entry fails after twenty good ones, when the shuffler of length 8 already holds
  // chunks.
  s.Chunks.push_back(ChunkInfo{SumKey("never stored"), 12});
  held.clear();
  keyChunks chunks(*store_, s.Chunks);
  // 21 + 8 - 1 = 28 positions fit into 32 bits, so the wish list can't run out before the source
  // fails.
  std::string wish(4, '\0');
  base::StringReader wr(wish);
  base::BufferedReader br(wr);
  CountingFlushWriter out;
  auto r = WriteChunkData(chunks, 0, br, s.Perm, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotFound));
  auto c = store_->checkConsistency(true);
  EXPECT_TRUE(c) << c.error().message();
}

TEST_F(ChunkDataTest, ChunksOfStoredFileWalkTheFile) {
  std::string data = ram::testing::randomBytes(400000, 9);
  FilePtr f = ram::testing::storeContent(*store_, data);
  ASSERT_TRUE(f->IsChunked());
  ChunksPtr chunks = NewChunksOfFile(*f);
  size_t n = static_cast<size_t>(f->NumChunks());
  std::string wish((n + 7) / 8, '\xff');
  // Clears the padding bits of the last byte: for n = 10, ff shifted left by 6 leaves c0, two
  // wanted chunks. A multiple of 8 must skip this, since a shift by 8 would clear the whole byte.
  if (n % 8) wish.back() = static_cast<char>(0xff << (8 - n % 8));
  base::StringReader wr(wish);
  base::BufferedReader br(wr);
  CountingFlushWriter out;
  ASSERT_TRUE(WriteChunkData(*chunks, 0, br, {0}, out));
  chunks->Dispose();
  // The data stream parses back into the file's bytes.
  base::StringReader dr(out.text);
  base::BufferedReader dbr(dr);
  std::string rebuilt;
  // An end of stream before a length is the normal way out; another error fails the expectation
  // but still ends the loop.
  for (;;) {
    auto c = readChunk(*store_, dbr, "back");
    if (!c) {
      EXPECT_TRUE(c.error().is(base::ErrEOF));
      break;
    }
    rebuilt += ram::testing::readAllOf(**c);
  }
  EXPECT_EQ(rebuilt, data);
}

// The end of the stream is a plain EOF only before the first byte of a length. After a lone 80,
// whose continuation bit promises another byte, or after three of five content bytes, it is
// unexpected. 131073 is the smallest length over the limit, whereas length 0 is legal and yields
// the empty chunk.
TEST(ChunkReaderTest, Failures) {
  auto store = ram::makeRamStorage(1 << 20);
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"", "EOF"},
      {varint(5) + "abc", "unexpected EOF"},
      {varint(131073), "Illegal chunk length: 131073"},
      {varint(-3), "Illegal chunk length: -3"},
      {"\x80", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    base::StringReader sr(c.in);
    base::BufferedReader br(sr);
    auto r = readChunk(*store, br, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(store->checkConsistency(true));
  std::string ok = varint(0) + varint(3) + "xyz";
  base::StringReader sr(ok);
  base::BufferedReader br(sr);
  auto empty = readChunk(*store, br, "x");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Key(), SumKey(""));
  auto xyz = readChunk(*store, br, "x");
  ASSERT_TRUE(xyz);
  EXPECT_EQ((*xyz)->Key(), SumKey("xyz"));
}

}  // namespace
}  // namespace fenwox::oxel::remotesync
