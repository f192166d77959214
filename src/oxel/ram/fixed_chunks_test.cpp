// Fixed-size temporaries (FileStorage::CreateFixedChunked): chunks cut by
// length with the key a normal ingest gives, the same bytes stored both ways
// in one store, and AppendFile, which never takes such chunks by reference.
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "oxel/errors.h"
#include "oxel/ram/handles.h"
#include "oxel/ram/testing/util.h"

namespace fenwox::oxel::ram {
namespace {

using testing::chunkContents;
using testing::ChunkSeen;
using testing::listChunks;
using testing::randomBytes;
using testing::readAllOf;
using testing::storeContent;

constexpr size_t kChunk = kFixedChunkSize;

FilePtr storeFixed(FileStorage& s, const std::string& data, size_t piece) {
  auto t = s.CreateFixedChunked("fixed");
  for (size_t i = 0; i < data.size(); i += piece) {
    auto w = t->Write(std::span<const char>(data).subspan(i, std::min(piece, data.size() - i)));
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
  }
  auto c = t->Close();
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  if (!c) return nullptr;
  return t->File();
}

std::vector<ChunkSeen> seen(const std::vector<std::string>& pieces) {
  std::vector<ChunkSeen> out;
  for (const auto& p : pieces) out.push_back({SumKey(p), static_cast<int64_t>(p.size())});
  return out;
}

std::vector<std::string> fixedPieces(const std::string& data) {
  std::vector<std::string> out;
  for (size_t i = 0; i < data.size(); i += kChunk) out.push_back(data.substr(i, kChunk));
  return out;
}

TEST(FixedChunksTest, CutsByLengthWithTheIngestKey) {
  struct Case {
    size_t size;
    size_t piece;  // bytes per Write
  };
  const Case cases[] = {{0, 1}, {1, 1}, {kChunk - 1, 4096}, {kChunk, kChunk}, {kChunk + 1, 1000},
                        {3 * kChunk + 5, 3 * kChunk + 5}, {3 * kChunk, 65536}, {2 * kChunk + 17, 7777}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto s = makeRamStorage(64 << 20);
    const std::string data = randomBytes(c.size, static_cast<uint32_t>(c.size));
    FilePtr f = storeFixed(*s, data, c.piece);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Key(), SumKey(data));
    EXPECT_EQ(f->Size(), static_cast<int64_t>(c.size));
    EXPECT_EQ(readAllOf(*f), data);
    if (c.size <= kChunk) {
      EXPECT_FALSE(f->IsChunked());
    } else {
      EXPECT_EQ(listChunks(*f), seen(fixedPieces(data)));
    }
    f.reset();
    EXPECT_TRUE(s->checkConsistency(true)) << s->checkConsistency(true).error().message();
  }
}

// A content-defined and a fixed-size cut of the same bytes are one file: the
// second finds the first (in either order) instead of faulting on a
// collision, and gives its references back.
TEST(FixedChunksTest, TheSameBytesStoredBothWaysAreOneFile) {
  // Random bytes hold content-defined boundaries; zeros are cut at the maximum.
  const std::string contents[] = {randomBytes(5 * kChunk + 99, 1), randomBytes(kChunk - 10, 2),
                                  std::string(2 * kChunk + 3, '\0')};
  for (const std::string& data : contents) {
    for (bool fixedFirst : {false, true}) {
      SCOPED_TRACE(fixedFirst);
      auto s = makeRamStorage(64 << 20);
      FilePtr first = fixedFirst ? storeFixed(*s, data, 50000) : storeContent(*s, data);
      ASSERT_TRUE(first);
      const auto firstChunks = listChunks(*first);
      FilePtr second = fixedFirst ? storeContent(*s, data) : storeFixed(*s, data, 50000);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->Key(), first->Key());
      EXPECT_EQ(listChunks(*second), firstChunks);
      EXPECT_EQ(readAllOf(*second), data);
      EXPECT_EQ(s->refsOf(first->Key()), 2);
      first.reset();
      second.reset();
      EXPECT_TRUE(s->checkConsistency(true)) << s->checkConsistency(true).error().message();
    }
  }
}

// AppendFile into a content-defined temporary gives what a Write of the
// bytes gives, also for a fixed-size file or one of its chunks, whose bytes
// hold boundaries of their own. (A tail follows each, so that the result is
// a new file rather than the one already stored under the same key.)
TEST(FixedChunksTest, AppendFileOfFixedChunksGivesTheIngestedFile) {
  const std::string data = randomBytes(4 * kChunk + 1234, 3);
  const std::string tail = randomBytes(70000, 4);
  auto s = makeRamStorage(64 << 20);
  FilePtr fixed = storeFixed(*s, data, kChunk);
  ASSERT_TRUE(fixed);
  ASSERT_GT(chunkContents(data.substr(0, kChunk)).size(), 1u) << "the first fixed chunk must hold a boundary";
  auto it = fixed->Chunks();
  ASSERT_TRUE(it->Next());
  FilePtr chunk = it->File();  // one fixed chunk, as a rebuild would take a stored chunk
  it->Dispose();

  auto alone = makeRamStorage(64 << 20);
  struct Case {
    const char* name;
    File* appended;
    std::string bytes;
  };
  const Case cases[] = {{"file", fixed.get(), data}, {"chunk", chunk.get(), data.substr(0, kChunk)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilePtr expected = storeContent(*alone, c.bytes + tail);
    auto t = s->Create("appended");
    auto n = t->AppendFile(*c.appended);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.bytes.size());
    ASSERT_TRUE(t->Write(tail));
    ASSERT_TRUE(t->Close());
    FilePtr got = t->File();
    EXPECT_EQ(got->Key(), expected->Key());
    EXPECT_EQ(listChunks(*got), listChunks(*expected));
    EXPECT_EQ(readAllOf(*got), c.bytes + tail);
  }

  // And the other way: a fixed-size temporary cuts appended files by length.
  FilePtr other = storeContent(*alone, data);  // another store's file
  FilePtr ingested = storeContent(*s, tail);   // this store's, content-defined
  auto t = s->CreateFixedChunked("fixed again");
  ASSERT_TRUE(t->AppendFile(*ingested));
  ASSERT_TRUE(t->AppendFile(*other));
  ASSERT_TRUE(t->Close());
  FilePtr both = t->File();
  EXPECT_EQ(listChunks(*both), seen(fixedPieces(tail + data)));

  for (auto* f : {&fixed, &chunk, &ingested, &both}) f->reset();
  t.reset();
  EXPECT_TRUE(s->checkConsistency(true)) << s->checkConsistency(true).error().message();
}

TEST(FixedChunksTest, FullStoreAndMisuse) {
  auto s = makeRamStorage(3 * static_cast<int64_t>(kChunk));
  const std::string data = randomBytes(4 * kChunk, 4);
  auto t = s->CreateFixedChunked("too big");
  auto w = t->Write(data);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrNotEnoughSpace)) << w.error().message();
  // A failed temporary refuses more bytes and gives its chunks back.
  auto again = t->Write(std::string_view("x"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrInvalidTemporaryState));
  t->Dispose();
  EXPECT_EQ(s->GetUsageInfo().Locked, 0);
  EXPECT_TRUE(s->checkConsistency(true)) << s->checkConsistency(true).error().message();

  auto closed = s->CreateFixedChunked("closed");
  ASSERT_TRUE(closed->Write(std::string_view("abc")));
  ASSERT_TRUE(closed->Close());
  auto late = closed->Write(std::string_view("d"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrInvalidTemporaryState));
}

}  // namespace
}  // namespace fenwox::oxel::ram
