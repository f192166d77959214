// Temporary::AppendFile of the in-memory store: stored chunks taken by
// reference give the file a Write of the same bytes gives, with exact
// references, no copied bytes, and chunks that eviction cannot take.
#include <gtest/gtest.h>

#include <random>

#include "base/fault.h"
#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/errors.h"
#include "oxel/ram/handles.h"
#include "oxel/ram/testing/util.h"

namespace fenwox::oxel::ram {
namespace {

using testing::chunkContents;
using testing::listChunks;
using testing::ChunkSeen;
using testing::LogCapture;
using testing::randomBytes;
using testing::readAllOf;
using testing::storeContent;

// Pieces of a fixed length: boundaries that are not the chunker's.
std::vector<std::string> fixedPieces(const std::string& data, size_t length) {
  std::vector<std::string> out;
  for (size_t i = 0; i < data.size(); i += length) out.push_back(data.substr(i, length));
  return out;
}

// What a normal ingest of `data` gives, in a store of its own.
struct Ingested {
  SKey key;
  std::vector<ChunkSeen> chunks;
};
Ingested ingestAlone(const std::string& data) {
  auto s = makeRamStorage(64 << 20);
  FilePtr f = storeContent(*s, data);
  return {f->Key(), listChunks(*f)};
}

// How a piece reaches the temporary.
enum class Way { reference, bytes };

// Builds `pieces` in `s`: each piece to append by reference is stored first
// (as a received chunk is) and its handle disposed right after the append.
FilePtr build(ramStorage& s, const std::vector<std::string>& pieces, const std::vector<Way>& ways) {
  auto t = s.Create("built");
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    if (ways[i] == Way::bytes) {
      EXPECT_TRUE(t->Write(p));
      continue;
    }
    FilePtr chunk = storeContent(s, p, "received");
    auto n = t->AppendFile(*chunk);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(*n, p.size());
    }
    chunk->Dispose();
  }
  return testing::closeIntoFile(*t);
}

void expectLikeIngest(ramStorage& s, File& f, const std::string& data) {
  const Ingested want = ingestAlone(data);
  EXPECT_EQ(f.Key(), want.key);
  EXPECT_EQ(f.Key(), SumKey(data));
  EXPECT_EQ(listChunks(f), want.chunks);
  EXPECT_EQ(f.Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(readAllOf(f), data);
  // The list holds each chunk once per occurrence, the handle the file once,
  // once the cache (received pieces that are chunked files themselves, with
  // references on their chunks) is gone.
  s.FreeCache();
  auto chunks = listChunks(f);
  if (f.IsChunked()) {
    for (const auto& c : chunks) {
      EXPECT_EQ(s.refsOf(c.key), std::count(chunks.begin(), chunks.end(), c)) << c.key.String();
    }
  }
  EXPECT_EQ(s.refsOf(f.Key()), 1);
  EXPECT_TRUE(s.checkConsistency());
}

std::string mixedContent() { return randomBytes(100000, 21) + std::string(200000, '\0') + randomBytes(50000, 22); }

TEST(RamAppendFileTest, ChunksByReferenceGiveTheIngestedFile) {
  const std::string random = randomBytes(300000, 5);
  const std::string repeated = random.substr(0, 60000) + random.substr(0, 60000);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"100 bytes, stored whole", randomBytes(100, 1)},
      {"one chunk of zeros at the maximum", std::string(131072, '\0')},
      {"random, chunked", random},
      {"random, zeros and random", mixedContent()},
      {"zeros cut at the maximum", std::string(300000, '\0')},
      {"repeated chunks", repeated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = makeRamStorage(64 << 20);
    const auto pieces = chunkContents(c.data);
    // The received chunks are stored first; taking them adds no bytes.
    std::vector<FilePtr> received;
    for (const auto& p : pieces) received.push_back(storeContent(*s, p, "received"));
    const size_t entries = s->numEntries();
    const int64_t arenaUsed = static_cast<int64_t>(s->arena()->stats().used);
    auto t = s->Create("built");
    for (auto& r : received) ASSERT_TRUE(t->AppendFile(*r));
    EXPECT_EQ(s->arena()->stats().used, static_cast<size_t>(arenaUsed)) << "a chunk's bytes were copied";
    for (auto& r : received) r->Dispose();
    ASSERT_TRUE(t->Close());
    EXPECT_EQ(s->arena()->stats().used, static_cast<size_t>(arenaUsed));
    // Only the list is new, for a file of more than one chunk.
    EXPECT_EQ(s->numEntries(), entries + (pieces.size() > 1 ? 1 : 0) + (c.data.empty() ? 1 : 0));
    FilePtr f = t->File();
    t->Dispose();
    expectLikeIngest(*s, *f, c.data);
    f->Dispose();
    s->FreeCache();
    EXPECT_EQ(s->GetUsageInfo().Locked, 0);
    EXPECT_EQ(s->GetUsageInfo().Used, 0);
    EXPECT_TRUE(s->checkConsistency(true));
  }
}

// A peer whose pieces are not the chunker's chunks: the file is still the
// one its content gives, keyed and cut by the content alone.
TEST(RamAppendFileTest, PiecesThatAreNotChunksGiveTheIngestedFile) {
  const std::string data = mixedContent();
  for (size_t length : {1u, 100u, 127u, 4096u, 10000u, 60000u, 131072u}) {
    SCOPED_TRACE(length);
    auto s = makeRamStorage(64 << 20);
    const auto pieces = fixedPieces(data, length);
    FilePtr f = build(*s, pieces, std::vector<Way>(pieces.size(), Way::reference));
    ASSERT_TRUE(f);
    expectLikeIngest(*s, *f, data);
    f->Dispose();
    EXPECT_TRUE(s->checkConsistency(true));
  }
}

// Writes and appends by reference in any order and at any place.
TEST(RamAppendFileTest, MixedWritesAndReferencesGiveTheIngestedFile) {
  const std::string data = mixedContent();
  const auto chunks = chunkContents(data);
  for (uint32_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::string> pieces;
    std::vector<Way> ways;
    if (seed % 2 == 0) {
      // The chunker's chunks, some written as bytes, some written in two
      // parts (so the next one comes in mid-chunk).
      for (const auto& c : chunks) {
        switch (rng() % 3) {
          case 0:
            pieces.push_back(c);
            ways.push_back(Way::reference);
            break;
          case 1:
            pieces.push_back(c);
            ways.push_back(Way::bytes);
            break;
          default: {
            size_t cut = rng() % c.size();
            pieces.push_back(c.substr(0, cut));
            ways.push_back(Way::bytes);
            pieces.push_back(c.substr(cut));
            ways.push_back(Way::reference);
          }
        }
      }
    } else {
      // Random pieces up to the chunk size limit, each either way.
      for (size_t i = 0; i < data.size();) {
        size_t len = std::min<size_t>(data.size() - i, 1 + rng() % 131072);
        pieces.push_back(data.substr(i, len));
        ways.push_back(rng() % 2 ? Way::reference : Way::bytes);
        i += len;
      }
    }
    auto s = makeRamStorage(64 << 20);
    FilePtr f = build(*s, pieces, ways);
    ASSERT_TRUE(f);
    expectLikeIngest(*s, *f, data);
    f->Dispose();
    EXPECT_TRUE(s->checkConsistency(true));
  }
}

TEST(RamAppendFileTest, ChunkedFilesAndOtherStoresAppendToo) {
  const std::string a = mixedContent();
  const std::string b = randomBytes(70000, 9);
  auto s = makeRamStorage(64 << 20);
  auto other = makeRamStorage(64 << 20);
  FilePtr fa = storeContent(*s, a);
  FilePtr fb = storeContent(*other, b);  // read through its reader
  FilePtr fa2 = storeContent(*s, a);
  auto t = s->Create("joined");
  ASSERT_EQ(*t->AppendFile(*fa), a.size());
  ASSERT_EQ(*t->AppendFile(*fb), b.size());
  ASSERT_EQ(*t->AppendFile(*fa2), a.size());
  ASSERT_TRUE(t->Close());
  FilePtr f = t->File();
  t->Dispose();
  fa->Dispose();
  fa2->Dispose();
  fb->Dispose();
  expectLikeIngest(*s, *f, a + b + a);
  f->Dispose();
  EXPECT_TRUE(s->checkConsistency(true));
  EXPECT_TRUE(other->checkConsistency(true));
}

TEST(RamAppendFileTest, ReferencesAreExactInEveryState) {
  auto s = makeRamStorage(64 << 20);
  const auto pieces = chunkContents(randomBytes(200000, 3));
  ASSERT_GE(pieces.size(), 3u);
  std::vector<FilePtr> received;
  for (const auto& p : pieces) received.push_back(storeContent(*s, p, "received"));
  {
    // Open: the temporary holds each chunk it took once, also the last one,
    // still waiting for the next boundary.
    auto t = s->Create("open");
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(t->AppendFile(*received[i]));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s->refsOf(received[i]->Key()), 2) << i;
    t->Dispose();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s->refsOf(received[i]->Key()), 1) << i;
  }
  {
    // A chunk taken by reference and then continued by bytes (not a chunk
    // of this file after all) is given back.
    char next = 0;
    for (int x = 0; x < 256; ++x) {
      chunking::adler32::Adler32Chunker probe;
      probe.resumeAfter(pieces[0]);
      next = static_cast<char>(x);
      if (probe.Scan(std::span<const char>(&next, 1)) == 1) break;  // no boundary before it
    }
    auto t = s->Create("continued");
    ASSERT_TRUE(t->AppendFile(*received[0]));
    ASSERT_TRUE(t->Write(std::span<const char>(&next, 1)));
    EXPECT_EQ(s->refsOf(received[0]->Key()), 1);
    ASSERT_TRUE(t->Close());
    FilePtr f = t->File();
    t->Dispose();
    expectLikeIngest(*s, *f, pieces[0] + next);
    f->Dispose();
    // Followed by the next chunk's first byte, it is a chunk of the file.
    auto t2 = s->Create("followed");
    ASSERT_TRUE(t2->AppendFile(*received[0]));
    ASSERT_TRUE(t2->Write(std::string_view(pieces[1]).substr(0, 1)));
    EXPECT_EQ(s->refsOf(received[0]->Key()), 2);
    t2->Dispose();
  }
  for (auto& r : received) r->Dispose();
  EXPECT_EQ(s->GetUsageInfo().Locked, 0);
  EXPECT_TRUE(s->checkConsistency(true));
  // One chunk alone: the file is that entry, held once by the temporary.
  auto t = s->Create("alone");
  FilePtr one = storeContent(*s, pieces[0]);
  ASSERT_TRUE(t->AppendFile(*one));
  one->Dispose();
  {
    LogCapture log;
    ASSERT_TRUE(t->Close());
    bool recycled = false;
    for (const auto& l : log.lines()) recycled |= l.find("[alone] Recycling key: " + SumKey(pieces[0]).String()) != std::string::npos;
    EXPECT_TRUE(recycled) << "logged as a Write of the bytes logs it";
  }
  EXPECT_EQ(s->refsOf(SumKey(pieces[0])), 1);
  t->Dispose();
  EXPECT_EQ(s->refsOf(SumKey(pieces[0])), 0);
  EXPECT_TRUE(s->checkConsistency(true));
}

// Chunks taken by reference cannot be evicted before the file holds them,
// whatever else the store has to make room for.
TEST(RamAppendFileTest, TakenChunksSurviveEviction) {
  const std::string data = randomBytes(250000, 13);
  const auto pieces = chunkContents(data);
  auto s = makeRamStorage(600000);
  auto t = s->Create("built");
  for (const auto& p : pieces) {
    FilePtr c = storeContent(*s, p, "received");
    ASSERT_TRUE(t->AppendFile(*c));
    c->Dispose();
    // Filling the store evicts every unlocked entry, never a taken chunk.
    EXPECT_GE(s->FreeCache(), 0);
    FilePtr filler = storeContent(*s, randomBytes(100000, static_cast<uint32_t>(p.size())), "filler");
    filler->Dispose();
  }
  ASSERT_TRUE(t->Close());
  FilePtr f = t->File();
  t->Dispose();
  s->FreeCache();
  expectLikeIngest(*s, *f, data);
  f->Dispose();
  EXPECT_TRUE(s->checkConsistency(true));
}

TEST(RamAppendFileTest, FailuresAndMisuse) {
  const std::string data = randomBytes(200000, 17);
  const auto pieces = chunkContents(data);
  int64_t chunkBytes = 0;
  for (const auto& p : pieces) chunkBytes += static_cast<int64_t>(p.size()) + kEntryOverhead;
  // Room for the chunks, not for the list: Close fails, Dispose gives back.
  auto s = makeRamStorage(chunkBytes + 100);
  auto t = s->Create("too big");
  for (const auto& p : pieces) {
    FilePtr c = storeContent(*s, p, "received");
    ASSERT_TRUE(t->AppendFile(*c));
  }
  auto r = t->Close();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotEnoughSpace));
  FilePtr again = s->Get(SumKey(pieces[0])).value();
  EXPECT_TRUE(t->AppendFile(*again).error().is(ErrInvalidTemporaryState));
  t->Dispose();
  EXPECT_TRUE(t->AppendFile(*again).error().is(ErrInvalidTemporaryState));
  again->Dispose();
  EXPECT_EQ(s->GetUsageInfo().Locked, 0);
  EXPECT_TRUE(s->checkConsistency(true));
  // A disposed handle is a fault, as for every other use.
  auto t2 = s->Create("misuse");
  FilePtr gone = storeContent(*s, pieces[0]);
  gone->Dispose();
  EXPECT_THROW((void)t2->AppendFile(*gone), base::Fault);
  t2->Dispose();
  EXPECT_TRUE(s->checkConsistency(true));
}

}  // namespace
}  // namespace fenwox::oxel::ram
