/*
 * Runs temporaries, files, chunk iterators and readers against in-memory stores whose capacity
 * each test picks, so a store can be roomy or too small on purpose. Content goes in through a
 * temporary's Write and Close, comes back through the file it yields, and is compared with the
 * original bytes and with chunks cut by a helper. Beyond the bytes, the tests watch the reference
 * count of an entry, the space used or locked and the log, because a handle that releases too much
 * or too little shows up there and not in the content.
 */
#include "oxel/ram/handles.h"

#include <gtest/gtest.h>

#include "base/fault.h"
#include "oxel/chunking/adler32/adler32_chunker.h"
#include "oxel/errors.h"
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
using testing::storeUnlocked;

// Runs `f` and turns the message of a thrown base::Fault into a string that can be compared. A
// call that throws nothing yields "no fault", so a missing fault fails the comparison as well. An
// exception of another type passes through.
template <typename F>
std::string faultText(F&& f) {
  try {
    f();
  } catch (const base::Fault& e) {
    return e.what();
  }
  return "no fault";
}

// Random data with a run of zeros that forces maximum-length cuts.
std::string mixedContent() { return randomBytes(100000, 21) + std::string(200000, '\0'); }

// Close without a Write still makes a file: its key is the digest of no bytes, and it counts as
// one chunk of size 0.
TEST(RamTemporaryTest, EmptyFileIsStoredWhole) {
  auto s = makeRamStorage(10000);
  auto t = s->Create("empty");
  ASSERT_TRUE(t->Close());
  FilePtr f = t->File();
  EXPECT_EQ(f->Key(), SumKey(""));
  EXPECT_EQ(f->Size(), 0);
  EXPECT_FALSE(f->IsChunked());
  EXPECT_EQ(f->NumChunks(), 1);
  EXPECT_EQ(listChunks(*f), (std::vector<ChunkSeen>{{SumKey(""), 0}}));
  ReaderPtr r = f->Open();
  char buf[4];
  EXPECT_TRUE(r->read(buf).error().is(base::ErrEOF));
  // With no content, the 112 bytes are the cost of the entry itself. The same 112 per entry is
  // part of the later sums.
  EXPECT_EQ(s->GetUsageInfo().Used, 112);
}

// A hundred bytes make one entry that serves as both the file and its only chunk, so both have the
// same key. The second half feeds temporaries from a stream.
TEST(RamTemporaryTest, SmallFileIsStoredWhole) {
  auto s = makeRamStorage(10000);
  std::string data = randomBytes(100, 1);
  FilePtr f = storeContent(*s, data);
  EXPECT_FALSE(f->IsChunked());
  EXPECT_EQ(f->NumChunks(), 1);
  EXPECT_EQ(f->Size(), 100);
  EXPECT_EQ(s->numEntries(), 1u);
  EXPECT_EQ(readAllOf(*f), data);
  EXPECT_EQ(listChunks(*f), (std::vector<ChunkSeen>{{SumKey(data), 100}}));
  // A temporary is also a writer that streams can be copied into.
  const std::string big = mixedContent();
  auto t = s->Create("copied");
  base::StringReader src(big);
  // 10,000 bytes are too few for it: the failing Write ends the copy.
  auto copied = base::copy(*t, src);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().is(ErrNotEnoughSpace));
  // The failed Write has made the temporary invalid, so Close reports a state error and not the
  // lack of space again.
  EXPECT_TRUE(t->Close().error().is(ErrInvalidTemporaryState));
  auto roomy = makeRamStorage(1 << 20);
  auto t2 = roomy->Create("copied");
  base::StringReader src2(big);
  ASSERT_TRUE(base::copy(*t2, src2));
  ASSERT_TRUE(t2->Close());
  EXPECT_EQ(readAllOf(*t2->File()), big);
}

TEST(RamTemporaryTest, ZerosAreCutAtTheMaximum) {
  auto s = makeRamStorage(1 << 20);
  FilePtr f = storeContent(*s, std::string(300000, '\0'));
  SKey full = SumKey(std::string(131072, '\0'));
  SKey tail = SumKey(std::string(37856, '\0'));
  // The cut comes every 131,072 bytes: two full chunks cover 262,144 of the 300,000 bytes and
  // leave 37,856 for the tail.
  EXPECT_EQ(listChunks(*f), (std::vector<ChunkSeen>{{full, 131072}, {full, 131072}, {tail, 37856}}));
  // The file key is the digest of the whole content, not of the chunk list, so it can be computed
  // without knowing the cuts.
  EXPECT_EQ(f->Key(), SumKey(std::string(300000, '\0')));
  EXPECT_EQ(f->Size(), 300000);
  // The repeated chunk is referenced once per occurrence.
  EXPECT_EQ(s->refsOf(full), 2);
  EXPECT_EQ(s->refsOf(tail), 1);
}

// Chunk boundaries must follow from the content alone. If they shifted with the sizes of the
// writes, equal files would no longer share chunks.
TEST(RamTemporaryTest, KeysDoNotDependOnWriteSizes) {
  const std::string data = mixedContent();
  std::vector<ChunkSeen> expected;
  for (const auto& c : chunkContents(data)) expected.push_back({SumKey(c), static_cast<int64_t>(c.size())});
  // Makes sure the content has several cuts, since a comparison over one or two chunks would prove
  // little.
  ASSERT_GE(expected.size(), 5u);
  // Size 0 stands for one write of everything. 131,073 is one byte more than the largest chunk, so
  // one write can span a whole chunk and run into the next.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{1000}, size_t{65536}, size_t{131073}}) {
    SCOPED_TRACE(piece);
    auto s = makeRamStorage(1 << 20);
    auto t = s->Create("pieces");
    size_t step = piece == 0 ? data.size() : piece;
    for (size_t pos = 0; pos < data.size(); pos += step) {
      // The last piece may be shorter: with 65,536 bytes a step, four full writes leave 37,856
      // bytes.
      size_t n = std::min(step, data.size() - pos);
      auto w = t->Write(std::span<const char>(data.data() + pos, n));
      ASSERT_TRUE(w);
      EXPECT_EQ(*w, n);
    }
    ASSERT_TRUE(t->Close());
    FilePtr f = t->File();
    EXPECT_EQ(f->Key(), SumKey(data));
    EXPECT_TRUE(f->IsChunked());
    EXPECT_EQ(f->NumChunks(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(listChunks(*f), expected);
    EXPECT_TRUE(s->checkConsistency());
  }
}

TEST(RamReaderTest, ChunkedReaderReturnsTheContentOneChunkAtATime) {
  auto s = makeRamStorage(1 << 20);
  const std::string data = mixedContent();
  FilePtr f = storeContent(*s, data);
  auto chunks = listChunks(*f);
  ReaderPtr r = f->Open();
  f->Dispose();  // the reader holds its own reference
  std::string got;
  std::vector<int64_t> reads;
  std::vector<char> buf(1 << 20);
  // An empty buffer gives a successful read of 0 bytes, not end of file, and must not skip any
  // content.
  EXPECT_EQ(*r->read(std::span<char>(buf.data(), 0)), 0u);
  for (;;) {
    // The end arrives as the error ErrEOF, not as a read of 0 bytes, so the loop leaves on the
    // first failed result.
    auto n = r->read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(base::ErrEOF));
      break;
    }
    got.append(buf.data(), *n);
    reads.push_back(static_cast<int64_t>(*n));
  }
  EXPECT_EQ(got, data);
  // With a buffer larger than any chunk, each read is exactly one chunk.
  std::vector<int64_t> sizes;
  for (const auto& c : chunks) sizes.push_back(c.size);
  EXPECT_EQ(reads, sizes);
  EXPECT_TRUE(r->read(buf).error().is(base::ErrEOF));
  EXPECT_TRUE(r->close());
  // A closed reader answers with a state error, which keeps it distinct from one that has merely
  // reached the end. Closing it again succeeds.
  EXPECT_TRUE(r->read(buf).error().is(ErrInvalidTemporaryState));
  EXPECT_TRUE(r->close());
  // Closing gave back the last reference on the file. The entry stays in the store without one,
  // which is why the Get below still finds it.
  EXPECT_EQ(s->refsOf(SumKey(data)), 0);
  // Small buffers give the same bytes.
  auto again = s->Get(SumKey(data));
  ASSERT_TRUE(again);
  ReaderPtr small = (*again)->Open();
  std::string got2;
  char piece[1000];
  // A read stops at a chunk's end and may return fewer than 1,000 bytes, so only the reported
  // count is appended.
  for (auto n = small->read(piece); n; n = small->read(piece)) got2.append(piece, *n);
  EXPECT_EQ(got2, data);
}

TEST(RamReaderTest, ReaderOfAWholeFileSurvivesEviction) {
  auto s = makeRamStorage(10000);
  std::string data = randomBytes(120, 4);
  FilePtr f = storeContent(*s, data);
  SKey k = f->Key();
  ReaderPtr r = f->Open();
  // No reference is left after this, although the reader is still open: it shares the bytes and
  // does not hold the entry.
  f->Dispose();
  // The freed 232 bytes are 120 of content and 112 for the entry.
  EXPECT_EQ(s->FreeCache(), 232);
  EXPECT_TRUE(s->Get(k).error().is(ErrNotFound));
  auto all = base::readAll(*r);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, data);
}

TEST(RamReaderTest, OpenChunkedReaderKeepsTheFileAndItsChunks) {
  auto s = makeRamStorage(1 << 20);
  const std::string data = randomBytes(60000, 8);
  FilePtr f = storeContent(*s, data);
  ReaderPtr r = f->Open();
  f.reset();
  // Nothing can be freed: the reader's reference keeps the file's entry, and the chunk list in
  // that entry keeps the chunks.
  EXPECT_EQ(s->FreeCache(), 0);
  EXPECT_EQ(*base::readAll(*r), data);
  r.reset();  // the destructor closes the reader
  // The sum is the content, 112 for each chunk entry and for the file's own entry, and 40 for each
  // chunk in the list. With two chunks, for example, it would be 60,000 + 336 + 80 = 60,416.
  EXPECT_EQ(s->FreeCache(), 60000 + 112 * static_cast<int64_t>(chunkContents(data).size() + 1) +
                                40 * static_cast<int64_t>(chunkContents(data).size()));
  EXPECT_EQ(s->numEntries(), 0u);
}

TEST(RamTemporaryTest, FileOutlivesTheTemporaryAndStaysAsCache) {
  auto s = makeRamStorage(10000);
  auto t = s->Create("keep");
  ASSERT_TRUE(t->Write(std::span<const char>("hello", 5)));
  ASSERT_TRUE(t->Close());
  FilePtr f = t->File();
  SKey k = f->Key();
  t->Dispose();
  // The temporary and the file handle each held a reference, so disposing the temporary leaves the
  // handle's.
  EXPECT_EQ(s->refsOf(k), 1);
  f->Dispose();
  f->Dispose();  // a second Dispose releases nothing more
  EXPECT_EQ(s->refsOf(k), 0);
  EXPECT_EQ(s->unlockedKeys(), std::vector<SKey>{k});
  auto again = s->Get(k);
  ASSERT_TRUE(again);
  EXPECT_EQ(readAllOf(**again), "hello");
  // The arrow reaches into the result, so this destroys the file handle in it and drops its
  // reference. Without that, FreeCache could not evict the entry.
  again->reset();
  s->FreeCache();
  EXPECT_TRUE(s->Get(k).error().is(ErrNotFound));
}

// Misuse is reported in two ways: File throws a fault, while Write and Close return an error. The
// fault's text tells a temporary that is still open from one that is disposed.
TEST(RamTemporaryTest, StateErrors) {
  auto s = makeRamStorage(10000);
  auto t = s->Create("x");
  EXPECT_EQ(faultText([&] { t->File(); }), "Temporary still open");
  ASSERT_TRUE(t->Write(std::span<const char>("abc", 3)));
  ASSERT_TRUE(t->Close());
  EXPECT_TRUE(t->Close().error().is(ErrInvalidTemporaryState));
  EXPECT_TRUE(t->Write(std::span<const char>("d", 1)).error().is(ErrInvalidTemporaryState));
  // The failed Close and Write did not spoil the stored file.
  EXPECT_EQ(readAllOf(*t->File()), "abc");
  t->Dispose();
  EXPECT_EQ(faultText([&] { t->File(); }), "Invalid temporary state");
  EXPECT_TRUE(t->Write(std::span<const char>("d", 1)).error().is(ErrInvalidTemporaryState));
  EXPECT_TRUE(t->Close().error().is(ErrInvalidTemporaryState));
}

TEST(RamTemporaryTest, DisposingAnOpenTemporaryGivesBackItsChunks) {
  auto s = makeRamStorage(1 << 20);
  std::string data(262145, '\0');  // two full chunks stored, one byte pending
  LogCapture log;
  {
    auto t = s->Create("cancel me");
    ASSERT_TRUE(t->Write(data));
    SKey full = SumKey(std::string(131072, '\0'));
    // Both references belong to the temporary itself, one per occurrence of the same chunk, as
    // there is no file list yet to hold them.
    EXPECT_EQ(s->refsOf(full), 2);
    t->Dispose();
    EXPECT_EQ(s->refsOf(full), 0);
    t->Dispose();
  }
  auto t2 = s->Create("closed");
  ASSERT_TRUE(t2->Close());
  // Destruction alone must dispose the temporary. Since it was closed first, the log says
  // "disposed" and not "canceled".
  t2.reset();
  std::vector<std::string> done;
  for (const auto& l : log.lines()) {
    // Other log lines of the store are left out, so the comparison below also shows that the
    // second Dispose logged nothing.
    if (l.find("Temporary") != std::string::npos) done.push_back(l);
  }
  EXPECT_EQ(done, (std::vector<std::string>{"[cancel me] Temporary canceled", "[closed] Temporary disposed"}));
  EXPECT_EQ(s->GetUsageInfo().Locked, 0);
  EXPECT_TRUE(s->checkConsistency());
}

TEST(RamTemporaryTest, NotEnoughSpaceFailsTheTemporary) {
  struct Case {
    const char* name;
    int64_t capacity;
    bool failsInWrite;
  };
  // 300,000 zero bytes: chunk entries of 131,184 and 37,968 bytes, a list of
  // 232 bytes.
  const Case cases[] = {
      {"chunk in Write", 100000, true},
      {"last chunk in Close", 131184 + 30000, false},
      {"list in Close", 131184 + 37968 + 100, false},
  };
  std::string data(300000, '\0');
  // In the second case the repeated full chunk needs no second entry, so Write succeeds; the
  // tail's 37,968 bytes then exceed the 30,000 left. In the third case both chunks fit, but 100
  // bytes remain for a list of 232.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = makeRamStorage(c.capacity);
    auto t = s->Create("big");
    auto w = t->Write(data);
    if (c.failsInWrite) {
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().is(ErrNotEnoughSpace));
      EXPECT_TRUE(t->Close().error().is(ErrInvalidTemporaryState));
    } else {
      ASSERT_TRUE(w);
      auto r = t->Close();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrNotEnoughSpace));
    }
    EXPECT_TRUE(t->Write(data).error().is(ErrInvalidTemporaryState));
    EXPECT_EQ(faultText([&] { t->File(); }), "Invalid temporary state");
    t->Dispose();
    // Chunks stored before the failure may stay as cache, but the temporary's references on them
    // must be gone.
    EXPECT_EQ(s->GetUsageInfo().Locked, 0);
    EXPECT_TRUE(s->Get(SumKey(data)).error().is(ErrNotFound));
    EXPECT_TRUE(s->checkConsistency());
  }
}

TEST(RamTemporaryTest, SameContentTwiceIsOneEntry) {
  auto s = makeRamStorage(1 << 20);
  const std::string data = mixedContent();
  FilePtr other = storeContent(*s, data, "first");
  // These figures are taken after the first copy is stored; the two later copies must leave them
  // unchanged.
  const size_t entries = s->numEntries();
  const int64_t used = s->GetUsageInfo().Used;
  ASSERT_NE(s->arena(), nullptr);
  const BlobArena::Stats arena = s->arena()->stats();
  LogCapture log;
  auto t1 = s->Create("one");
  auto t2 = s->Create("two");
  ASSERT_TRUE(t1->Write(data));
  ASSERT_TRUE(t2->Write(data));
  ASSERT_TRUE(t1->Close());
  ASSERT_TRUE(t2->Close());
  EXPECT_EQ(s->numEntries(), entries);
  EXPECT_EQ(s->GetUsageInfo().Used, used);
  // Known chunks are referenced again, never copied: no byte was placed or freed.
  EXPECT_EQ(s->arena()->stats().used, arena.used);
  EXPECT_EQ(s->arena()->stats().retained, arena.retained);
  // One reference each for `other`, `t1` and `t2`, which all stand for the same entry.
  EXPECT_EQ(s->refsOf(other->Key()), 3);
  size_t recycled = 0;
  // Adds 1 for a line that names this file's key and 0 otherwise. The expected 2 is one line for
  // each of the two later temporaries.
  for (const auto& l : log.lines()) recycled += l.find("Recycling key: " + other->Key().String()) != std::string::npos;
  EXPECT_EQ(recycled, 2u);
  t1->Dispose();
  t2->Dispose();
  EXPECT_EQ(s->refsOf(other->Key()), 1);
  // Each chunk is held once per occurrence by the one list, nothing more.
  auto chunks = listChunks(*other);
  for (const auto& c : chunks) {
    auto occurrences = std::count(chunks.begin(), chunks.end(), c);
    EXPECT_EQ(s->refsOf(c.key), occurrences);
  }
  EXPECT_TRUE(s->checkConsistency());
}

TEST(RamFileTest, HandleRules) {
  auto s = makeRamStorage(1 << 20);
  FilePtr f = storeContent(*s, mixedContent());
  SKey k = f->Key();
  FilePtr d = f->Duplicate();
  EXPECT_EQ(s->refsOf(k), 2);
  EXPECT_EQ(d->Key(), k);
  f->Dispose();
  f->Dispose();
  // The second Dispose of `f` must not release the reference that belongs to `d`.
  EXPECT_EQ(s->refsOf(k), 1);
  EXPECT_EQ(faultText([&] { f->Duplicate(); }), "Already disposed");
  EXPECT_EQ(faultText([&] { f->IsChunked(); }), "Already disposed");
  EXPECT_EQ(faultText([&] { f->Size(); }), "Already disposed");
  // Key still works after Dispose because the handle keeps its own copy and does not need the
  // entry.
  EXPECT_EQ(f->Key(), k);
  d.reset();
  EXPECT_EQ(s->refsOf(k), 0);
}

TEST(RamChunksIterTest, IteratorRules) {
  auto s = makeRamStorage(1 << 20);
  const std::string data = mixedContent();
  auto contents = chunkContents(data);
  FilePtr f = storeContent(*s, data);
  SKey k = f->Key();
  auto it = f->Chunks();
  EXPECT_EQ(s->refsOf(k), 2);
  // A new iterator stands before the first chunk, so Next has to be called once before Key.
  EXPECT_EQ(faultText([&] { it->Key(); }), "No current chunk");
  ASSERT_TRUE(it->Next());
  ASSERT_TRUE(it->Next());
  // The duplicate takes over the position, here the second chunk, and holds a reference of its own
  // on the file.
  auto dup = it->Duplicate();
  EXPECT_EQ(s->refsOf(k), 3);
  EXPECT_EQ(dup->Key(), it->Key());
  EXPECT_EQ(dup->Key(), SumKey(contents[1]));
  EXPECT_EQ(dup->Size(), static_cast<int64_t>(contents[1].size()));
  FilePtr chunk = dup->File();
  EXPECT_EQ(readAllOf(*chunk), contents[1]);
  EXPECT_FALSE(chunk->IsChunked());
  // The duplicate walks on independently.
  ASSERT_TRUE(dup->Next());
  EXPECT_EQ(dup->Key(), SumKey(contents[2]));
  EXPECT_EQ(it->Key(), SumKey(contents[1]));
  dup->Dispose();
  EXPECT_EQ(s->refsOf(k), 2);
  // Starts at 2 for the two steps already taken, so the total can be compared with the number of
  // chunks.
  size_t seen = 2;
  while (it->Next()) ++seen;
  EXPECT_EQ(seen, contents.size());
  // Running to the end disposed the iterator.
  EXPECT_EQ(s->refsOf(k), 1);
  // Next returns false just once. That call disposes the iterator, and a further call is a fault.
  EXPECT_EQ(faultText([&] { it->Next(); }), "Already disposed");
  EXPECT_EQ(faultText([&] { it->Key(); }), "Already disposed");
  EXPECT_EQ(faultText([&] { it->Duplicate(); }), "Already disposed");
  it->Dispose();
  EXPECT_EQ(s->refsOf(k), 1);
  // A whole file: one pseudo-chunk, then false and disposed.
  FilePtr small = storeContent(*s, "tiny");
  auto one = small->Chunks();
  ASSERT_TRUE(one->Next());
  EXPECT_EQ(one->Key(), small->Key());
  EXPECT_EQ(one->Size(), 4);
  EXPECT_EQ(readAllOf(*one->File()), "tiny");
  EXPECT_FALSE(one->Next());
  // Only the reference of `small` is left, as the iterator gave its own back when Next returned
  // false.
  EXPECT_EQ(s->refsOf(small->Key()), 1);
  EXPECT_EQ(faultText([&] { one->Next(); }), "Already disposed");
}

}  // namespace
}  // namespace fenwox::oxel::ram
