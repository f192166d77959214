/*
 * Drives the store with small capacities, so that a few entries are enough to force evictions, and
 * checks the outcome through usage figures, list order, log lines and the HTML dump. Expected
 * sizes are worked out by hand from 112 bytes per entry and 40 per chunk-list element.
 * storeContent returns a handle that keeps its file locked while it lives, whereas storeUnlocked
 * leaves the file on the unlocked list; the order of those calls therefore sets the eviction
 * order. Many tests end with checkConsistency, which recounts the whole table.
 */
#include "oxel/ram/ram_storage.h"

#include <gtest/gtest.h>

#include "base/fault.h"
#include "oxel/errors.h"
#include "oxel/ram/testing/util.h"

namespace fenwox::oxel::ram {
namespace {

using testing::LogCapture;
using testing::randomBytes;
using testing::storeContent;
using testing::storeUnlocked;

// Splits the dump into lines without their newlines. A newline at the very end adds no empty line,
// because the loop stops once start reaches the end of the text.
std::vector<std::string> dumpLines(ramStorage& s) {
  base::StringWriter w;
  writerPrinter p(w);
  s.DumpStatistics(p);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < w.text.size()) {
    size_t end = w.text.find('\n', start);
    lines.push_back(w.text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(RamStorageTest, NewStoreIsEmpty) {
  auto s = makeRamStorage(5000);
  EXPECT_EQ(s->GetUsageInfo(), (UsageInfo{0, 5000, 0}));
  EXPECT_EQ(dumpLines(*s), (std::vector<std::string>{
                               "<html><head><title>OXEL Statistics</title></head><body><pre>",
                               "Bytes used: 0, locked: 0, oldest: 00000000, youngest: 00000000",
                               "</pre></body></html>",
                           }));
  // The empty file has a key like other content and is not there until someone stores it.
  EXPECT_TRUE(s->Get(SumKey(std::string_view())).error().is(ErrNotFound));
  EXPECT_EQ(s->FreeCache(), 0);
}

TEST(RamStorageTest, StorageSizeMeasure) {
  auto s = makeRamStorage(1 << 20);
  // No data and no chunks, yet it is charged the fixed 112 bytes.
  FilePtr empty = storeContent(*s, "");
  EXPECT_EQ(s->GetUsageInfo(), (UsageInfo{112, 1 << 20, 112}));
  // 300,000 zero bytes: chunks of 131,072 (twice the same), 131,072 and
  // 37,856; two chunk entries and a list of 3 elements (232 bytes).
  FilePtr zeros = storeContent(*s, std::string(300000, '\0'));
  EXPECT_EQ(zeros->NumChunks(), 3);
  // 112 + 131,184 + 37,968 + 232 = 169,496. The repeated chunk is paid for once as an entry, but
  // twice in the list, at 40 bytes each time.
  const int64_t expected = 112 + (131072 + 112) + (37856 + 112) + (3 * 40 + 112);
  // All of it is locked: the handles hold the two files and the list holds the chunks.
  EXPECT_EQ(s->GetUsageInfo(), (UsageInfo{expected, 1 << 20, expected}));
  // The empty file, two distinct chunks and the chunk list.
  EXPECT_EQ(s->numEntries(), 4u);
  EXPECT_TRUE(s->checkConsistency());
}

TEST(RamStorageTest, EntryLargerThanCapacityFailsWithoutEvicting) {
  auto s = makeRamStorage(1000);
  SKey a = storeUnlocked(*s, std::string(100, 'a'));
  std::string big(1000, 'b');  // 1,112 bytes with the overhead
  // 1,112 exceeds the capacity of 1,000, so the store refuses before touching the list.
  auto r = s->storeEntry(SumKey(big), Blob::copyOf(big), {}, "big");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotEnoughSpace));
  // The handle returned here dies at the end of the statement, so A is unlocked again.
  EXPECT_TRUE(s->Get(a));
  EXPECT_EQ(s->GetUsageInfo().Used, 212);
}

// Three entries of 212 bytes fill 636 of 700, leaving 64 free. Storing 412 bytes evicts one entry
// (276 free), which is too little, then a second (488 free), and stops there. What differs between
// the cases is which two are oldest.
TEST(RamStorageTest, EvictionStartsAtTheOldestRelease) {
  struct Case {
    const char* name;
    bool touchA;  // take and release A again before the store
    std::vector<char> evicted;
  };
  const Case cases[] = {
      {"release order A, B, C", false, {'a', 'b'}},
      {"A touched again", true, {'b', 'c'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = makeRamStorage(700);
    std::map<char, SKey> keys;
    for (char ch : {'a', 'b', 'c'}) keys[ch] = storeUnlocked(*s, std::string(100, ch), std::string(1, ch));
    // f goes out of scope at the end of this block, which releases A again and moves it behind C:
    // the order becomes B, C, A.
    if (c.touchA) {
      auto f = s->Get(keys['a']);
      ASSERT_TRUE(f);
    }
    // With two of three evicted, this holds the one survivor.
    std::vector<SKey> order;
    for (char ch : {'a', 'b', 'c'}) {
      if (std::find(c.evicted.begin(), c.evicted.end(), ch) == c.evicted.end()) order.push_back(keys[ch]);
    }
    // Started after the set-up, so the lines it holds come from storing d.
    LogCapture log;
    std::string d(300, 'd');  // 412 bytes: needs the room of two entries
    ASSERT_TRUE(s->storeEntry(SumKey(d), Blob::copyOf(d), {}, "d"));
    std::vector<std::string> deleted;
    for (const auto& line : log.lines()) {
      if (line.find("Deleted object") != std::string::npos) deleted.push_back(line);
    }
    ASSERT_EQ(deleted.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      char ch = c.evicted[i];
      EXPECT_EQ(deleted[i], fmt::format("[d]   Deleted object of size 212 bytes: [{}] {}", ch, keys[ch]));
      // A failed Get takes no reference, so these look-ups do not disturb the order checked below.
      EXPECT_TRUE(s->Get(keys[ch]).error().is(ErrNotFound));
    }
    EXPECT_EQ(s->unlockedKeys(), order);
    EXPECT_EQ(s->GetUsageInfo(), (UsageInfo{212 + 412, 700, 412}));
    EXPECT_TRUE(s->checkConsistency());
  }
}

// X (whole), F (chunked) and Y (whole), released in that order; F's chunks
// stay locked by F's list.
struct ChunkedScenario {
  // Large enough for X, F with its chunks, and Y together, so setting up evicts nothing.
  std::shared_ptr<ramStorage> s = makeRamStorage(200000);
  SKey x, f, y;
  std::vector<SKey> chunks;
  int64_t chunkBytes = 0;
  int64_t listSize = 0;

  ChunkedScenario() {
    x = storeUnlocked(*s, std::string(100, 'x'), "X");
    FilePtr file = storeContent(*s, randomBytes(40000, 99), "F");
    f = file->Key();
    // The list entry of F alone: 40 bytes per element plus the overhead. The chunks are separate
    // entries, summed in chunkBytes.
    listSize = 40 * file->NumChunks() + 112;
    auto it = file->Chunks();
    while (it->Next()) {
      chunks.push_back(it->Key());
      chunkBytes += it->Size() + 112;
    }
    // Released here rather than at the end of the constructor, so that F enters the list before Y.
    file->Dispose();
    y = storeUnlocked(*s, std::string(100, 'y'), "Y");
  }
  int64_t available() { return s->GetUsageInfo().Capacity - s->GetUsageInfo().Used; }
  // Stores an entry of exactly `size` storage bytes.
  base::Result<void> storeSized(int64_t size) {
    // `size` includes the 112 bytes of overhead and must be at least that, or the subtraction goes
    // negative and the cast makes it huge.
    std::string z(static_cast<size_t>(size - 112), 'z');
    return s->storeEntry(SumKey(z), Blob::copyOf(z), {}, "Z");
  }
};

// The new entry needs exactly the free room plus that of X and F, so eviction stops before Y. F's
// chunks lose their last reference while F is evicted and are therefore younger than Y, although
// they were stored earlier.
TEST(RamStorageTest, EvictingAChunkedFileUnlocksItsChunksAtTheYoungEnd) {
  ChunkedScenario sc;
  ASSERT_GE(sc.chunks.size(), 2u);
  EXPECT_EQ(sc.s->unlockedKeys(), (std::vector<SKey>{sc.x, sc.f, sc.y}));
  // Taken before the store, because the log line reports the unlocked bytes as they were before
  // the first eviction.
  const UsageInfo before = sc.s->GetUsageInfo();
  const int64_t size = sc.available() + 212 + sc.listSize;
  LogCapture log;
  ASSERT_TRUE(sc.storeSized(size));
  // The chunks follow in list order, as the eviction releases them from first to last.
  std::vector<SKey> expected{sc.y};
  expected.insert(expected.end(), sc.chunks.begin(), sc.chunks.end());
  EXPECT_EQ(sc.s->unlockedKeys(), expected);
  auto lines = log.lines();
  // The need for room, two deletions, the bytes unlocked by F's eviction, and the stored key. X
  // has no chunks, so its deletion brings no line about unlocking.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], fmt::format("[Z] Need to free {} (currently unlocked {}) more bytes of OXEL space to store object of size {}",
                                  212 + sc.listSize, before.Used - before.Locked, size));
  EXPECT_EQ(lines[1], fmt::format("[Z]   Deleted object of size 212 bytes: [X] {}", sc.x));
  EXPECT_EQ(lines[2], fmt::format("[Z]   Deleted object of size {} bytes: [F] {}", sc.listSize, sc.f));
  EXPECT_EQ(lines[3], fmt::format("       -> unlocked {} bytes", sc.chunkBytes));
  EXPECT_EQ(lines[4].rfind("[Z] Stored key: ", 0), 0u) << lines[4];
  EXPECT_TRUE(sc.s->checkConsistency());
}

// Asks for one byte more than X, F and Y give back, so a fourth eviction is needed. The first
// chunk's overhead alone covers that byte, and the other chunks stay.
TEST(RamStorageTest, ChunksUnlockedByAnEvictionGoAfterOlderEntries) {
  ChunkedScenario sc;
  LogCapture log;
  // Room for X, F, Y and the first chunk: the same loop evicts the chunk
  // that F's eviction unlocked, after Y.
  ASSERT_TRUE(sc.storeSized(sc.available() + 212 + sc.listSize + 212 + 1));
  std::vector<std::string> deleted;
  for (const auto& line : log.lines()) {
    auto pos = line.find("Deleted object");
    // The line ends with the key, whose text is 64 characters long.
    if (pos != std::string::npos) deleted.push_back(line.substr(line.size() - 64));
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{sc.x.String(), sc.f.String(), sc.y.String(), sc.chunks[0].String()}));
  std::vector<SKey> rest(sc.chunks.begin() + 1, sc.chunks.end());
  EXPECT_EQ(sc.s->unlockedKeys(), rest);
  EXPECT_TRUE(sc.s->checkConsistency());
}

// The 812 bytes are below the capacity of 1,000, so the early size check passes and eviction
// starts. The held file keeps 212, which leaves at most 788.
TEST(RamStorageTest, LockedEntriesLeaveTooLittleRoom) {
  auto s = makeRamStorage(1000);
  FilePtr held = storeContent(*s, std::string(100, 'h'));
  SKey loose = storeUnlocked(*s, std::string(100, 'l'));
  std::string big(700, 'b');  // 812 bytes; only 788 can be freed
  auto r = s->storeEntry(SumKey(big), Blob::copyOf(big), {}, "big");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotEnoughSpace));
  // Evictions made before the failure stay made.
  EXPECT_TRUE(s->Get(loose).error().is(ErrNotFound));
  // The locked file was passed over although it was stored first.
  EXPECT_TRUE(s->Get(held->Key()));
  EXPECT_EQ(s->GetUsageInfo(), (UsageInfo{212, 1000, 212}));
}

// The second store adds a reference and no bytes: usage stays at 50 + 112 = 162, and the new copy
// of the data is dropped.
TEST(RamStorageTest, StoringTheSameEntryTwiceRecyclesIt) {
  auto s = makeRamStorage(10000);
  std::string d(50, 'q');
  SKey k = SumKey(d);
  LogCapture log;
  ASSERT_TRUE(s->storeEntry(k, Blob::copyOf(d), {}, "first"));
  ASSERT_TRUE(s->storeEntry(k, Blob::copyOf(d), {}, "second"));
  EXPECT_EQ(s->refsOf(k), 2);
  EXPECT_EQ(s->numEntries(), 1u);
  EXPECT_EQ(s->GetUsageInfo().Used, 162);
  // With the switch off nothing is logged.
  SetLogOxel(false);
  ASSERT_TRUE(s->storeEntry(k, Blob::copyOf(d), {}, "third"));
  EXPECT_EQ(s->refsOf(k), 3);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("[first] Stored key: {} (data: 50 bytes, chunks: 0)", k));
  // The brackets after the key show the description of the first store, which the entry keeps.
  EXPECT_EQ(lines[1], fmt::format("[second] Recycling key: {} [first] (data: 50 bytes, chunks: 0)", k));
}

TEST(RamStorageTest, FreeCacheKeepsLockedEntries) {
  auto s = makeRamStorage(1 << 20);
  FilePtr held = storeContent(*s, std::string(100, 'h'));
  // The one entry is locked, so there is nothing to evict.
  EXPECT_EQ(s->FreeCache(), 0);
  SKey loose = storeUnlocked(*s, std::string(100, 'l'));
  // A chunked file whose chunks only it references: they go too.
  SKey chunked = storeUnlocked(*s, randomBytes(50000, 5));
  const int64_t before = s->GetUsageInfo().Used;
  // Evicting the chunk list puts its chunks on the list during the same call, and they are evicted
  // in turn. What remains is the held file of 100 + 112 bytes.
  EXPECT_EQ(s->FreeCache(), before - 212);
  EXPECT_EQ(s->GetUsageInfo(), (UsageInfo{212, 1 << 20, 212}));
  EXPECT_TRUE(s->Get(loose).error().is(ErrNotFound));
  EXPECT_TRUE(s->Get(chunked).error().is(ErrNotFound));
  EXPECT_EQ(s->numEntries(), 1u);
  held.reset();  // the destructor releases the reference
  // The file is now cache: still counted as used, no longer as locked, so the next FreeCache can
  // take its 212 bytes.
  EXPECT_EQ(s->GetUsageInfo().Locked, 0);
  EXPECT_EQ(s->FreeCache(), 212);
}

TEST(RamStorageTest, MisuseFaults) {
  auto s = makeRamStorage(1 << 20);
  std::string c(200, 'c');
  SKey ck = SumKey(c);
  SKey fk = SumKey(std::string_view("the file"));
  // A chunk with one reference, handed to a list entry.
  ASSERT_TRUE(s->storeEntry(ck, Blob::copyOf(c), {}, "chunk"));
  // The list entry takes over the reference from the line above, so the count of the chunk stays
  // 1.
  ASSERT_TRUE(s->storeEntry(fk, {}, {chunkRef{ck, 200}}, "file"));
  // Recycling the list gives back a chunk reference the caller never took;
  // the second time the count is already 0.
  ASSERT_TRUE(s->storeEntry(fk, {}, {chunkRef{ck, 200}}, "file again"));
  // The entry of the file already held its own reference, and giving back one that was never taken
  // used that up.
  EXPECT_EQ(s->refsOf(ck), 0);
  struct Case {
    const char* name;
    std::function<void()> op;
    std::string text;
  };
  // The first case releases the chunk once more, below 0. The second passes both data and a list,
  // which is rejected before the key is looked up. The third offers data of another size under the
  // key of the 200-byte chunk.
  const Case cases[] = {
      {"release at 0", [&] { (void)s->storeEntry(fk, {}, {chunkRef{ck, 200}}, "file"); },
       fmt::format("Can't release entry {} with 0 references", ck)},
      {"data and chunks", [&] { (void)s->storeEntry(SumKey(std::string_view("x")), Blob::copyOf(c), {chunkRef{ck, 200}}, "x"); },
       "Illegal entry"},
      {"collision", [&] { (void)s->storeEntry(ck, Blob::copyOf("short"), {}, "other"); },
       fmt::format("[other] Key collision: {} [chunk]", ck)},
  };
  for (const auto& k : cases) {
    try {
      k.op();
      // Reached when the operation returns normally, which is itself the failure.
      ADD_FAILURE() << k.name << ": no fault";
    } catch (const base::Fault& f) {
      EXPECT_EQ(std::string(f.what()), k.text) << k.name;
    }
    // A fault leaves the lock free.
    EXPECT_GT(s->GetUsageInfo().Used, 0) << k.name;
  }
}

TEST(RamStorageTest, DumpShowsEntriesLinksAndChunks) {
  auto s = makeRamStorage(1 << 20);
  SKey a = storeUnlocked(*s, std::string(10, 'a'), "A");
  SKey b = storeUnlocked(*s, std::string(10, 'b'), "B");
  FilePtr zeros = storeContent(*s, std::string(300000, '\0'), "Z");
  SKey zc = SumKey(std::string(131072, '\0'));
  SKey tail = SumKey(std::string(37856, '\0'));
  auto lines = dumpLines(*s);
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  auto file = [](const SKey& k) { return fmt::format("<a href=\"/file/{}\">{}</a>", k, k.shortHex()); };
  auto anchor = [](const SKey& k) { return fmt::format("<a href=\"#{}\">{}</a>", k, k.shortHex()); };
  // Two lines of heading, five entries (A, B, two distinct zero chunks and the list), three chunk
  // lines below the list, and the closing line.
  ASSERT_EQ(lines.size(), 2u + 5u + 3u + 1u);
  EXPECT_EQ(lines[1], fmt::format("Bytes used: {}, locked: {}, oldest: {}, youngest: {}", s->GetUsageInfo().Used,
                                  s->GetUsageInfo().Locked, a.shortHex(), b.shortHex()));
  // A is the oldest, so it has no older link, and its younger link points to B. Its size is 10 +
  // 112.
  EXPECT_TRUE(has(fmt::format("<a name=\"{}\">  [{}] refs=0 size=122 [A] 00000000 (older) {} (younger)</a>", a, file(a),
                              anchor(b))));
  EXPECT_TRUE(has(fmt::format("<a name=\"{}\">  [{}] refs=0 size=122 [B] {} (older) 00000000 (younger)</a>", b, file(b),
                              anchor(a))));
  // Two references, because the list names this chunk twice. Locked entries are off the list,
  // hence both links are zero.
  EXPECT_TRUE(has(fmt::format("<a name=\"{}\">  [{}] refs=2 size=131184 [Z #0] 00000000 (older) 00000000 (younger)</a>",
                              zc, file(zc))));
  const std::string listLine = fmt::format(
      "<a name=\"{}\">  [{}] refs=1 size=232 [Z] 00000000 (older) 00000000 (younger)</a>", zeros->Key(), file(zeros->Key()));
  // Entries appear in the table's hash order, so the list line is searched for; its chunk lines
  // follow it directly.
  auto at = std::find(lines.begin(), lines.end(), listLine);
  ASSERT_NE(at, lines.end());
  // Makes sure that the three lines after it exist before they are indexed.
  ASSERT_LE(at + 4, lines.end());
  EXPECT_EQ(at[1], fmt::format("             chunk    0: {} (length 131072, ends at  131072)", anchor(zc)));
  EXPECT_EQ(at[2], fmt::format("             chunk    1: {} (length 131072, ends at  262144)", anchor(zc)));
  EXPECT_EQ(at[3], fmt::format("             chunk    2: {} (length  37856, ends at  300000)", anchor(tail)));
  EXPECT_EQ(lines.back(), "</pre></body></html>");
}

TEST(RamStorageTest, DumpEscapesDescriptions) {
  auto s = makeRamStorage(10000);
  SKey k = storeUnlocked(*s, "x", "sell <script>alert(\"&'\")</script>");
  auto lines = dumpLines(*s);
  ASSERT_EQ(lines.size(), 4u);
  // The size is 1 + 112: escaping changes what the page shows, not what is stored or counted.
  EXPECT_EQ(lines[2], fmt::format("<a name=\"{}\">  [<a href=\"/file/{}\">{}</a>] refs=0 size=113 "
                                  "[sell &lt;script&gt;alert(&#34;&amp;&#39;&#34;)&lt;/script&gt;] "
                                  "00000000 (older) 00000000 (younger)</a>",
                                  k, k, k.shortHex()));
  // NUL shows as U+FFFD, the character a browser reads for it.
  auto t = makeRamStorage(10000);
  // The length is given explicitly, since a plain C string would end at the NUL.
  storeUnlocked(*t, "x", std::string("a\0b", 3));
  lines = dumpLines(*t);
  ASSERT_EQ(lines.size(), 4u);
  // The literal is split before b because b is a hex digit and would otherwise be read as part of
  // the escape.
  EXPECT_NE(lines[2].find(" [a\xEF\xBF\xBD" "b] "), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace fenwox::oxel::ram
