// Many tasks store overlapping contents, read, duplicate, dispose and force
// evictions in a small store; afterwards the accounting must be intact.
#include <atomic>
#include <iostream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"
#include "oxel/errors.h"
#include "oxel/ram/testing/util.h"

namespace fenwox::oxel::ram {
namespace {

using testing::randomBytes;

// Both random seeds are fixed, so every run gets the same data. items and keys run in parallel:
// keys[i] is the expected key of items[i].
struct Contents {
  std::vector<std::string> items;
  std::vector<SKey> keys;
  Contents() {
    // Windows of one random text share most of their chunks.
    const std::string pool = randomBytes(400000, 77);
    std::mt19937 rng(5);
    for (int i = 0; i < 14; ++i) {
      // The first three lengths are 20, 70 and 120 bytes; the others run from 2000 to 251999,
      // below the pool's 400000, so the subtraction for the offset cannot wrap.
      size_t len = i < 3 ? 20 + 50 * static_cast<size_t>(i) : 2000 + rng() % 250000;
      size_t off = rng() % (pool.size() - len);
      items.push_back(pool.substr(off, len));
    }
    items.push_back(std::string(140000, '\0'));
    items.push_back(std::string(140000, '\0') + "tail");
    for (const auto& s : items) keys.push_back(SumKey(s));
  }
};

// Tallies added to by all workers at once, hence atomic. noSpace counts refused stores only; a
// rebuild that runs out of room is not counted.
struct Outcomes {
  std::atomic<int> errors{0}, stored{0}, noSpace{0}, notFound{0}, reads{0};
};

// Runs 150 random actions against the shared store. Up to four files and three readers are kept
// across rounds, so their references overlap with other workers' evictions; both vectors are
// destroyed on return, before the final accounting.
void worker(ramStorage& s, const Contents& c, uint32_t seed, Outcomes& out) {
  std::atomic<int>& errors = out.errors;
  std::mt19937 rng(seed);
  std::vector<FilePtr> held;
  std::vector<ReaderPtr> readers;
  // Records a failure without leaving the round, so a temporary in use is still disposed.
  auto fail = [&](const std::string& what) {
    ++errors;
    ADD_FAILURE() << what;
  };
  for (int round = 0; round < 150; ++round) {
    size_t which = rng() % c.items.size();
    const std::string& data = c.items[which];
    switch (rng() % 8) {
      case 0:
      case 1: {  // store, in pieces of random size; sometimes abandon it
        auto t = s.Create(fmt::format("t{}", seed));
        bool abandon = rng() % 6 == 0;
        size_t pos = 0;
        bool ok = true;
        while (pos < data.size() && ok) {
          size_t n = std::min<size_t>(data.size() - pos, 1 + rng() % 70000);
          auto w = t->Write(std::span<const char>(data.data() + pos, n));
          if (!w) {
            if (!w.error().is(ErrNotEnoughSpace)) fail(w.error().message());
            ++out.noSpace;
            ok = false;
          }
          pos += n;
          // An abandoned store stops past the halfway point, after 61 or more bytes of 120, and is
          // never closed.
          if (abandon && pos > data.size() / 2) break;
        }
        if (ok && !abandon) {
          auto r = t->Close();
          if (r) {
            FilePtr f = t->File();
            if (f->Key() != c.keys[which] || f->Size() != static_cast<int64_t>(data.size())) fail("wrong file stored");
            if (held.size() < 4) held.push_back(std::move(f));
            ++out.stored;
          } else if (!r.error().is(ErrNotEnoughSpace)) {
            fail(r.error().message());
          } else {
            ++out.noSpace;
          }
        }
        t->Dispose();
        break;
      }
      case 2: {  // get and read a file back
        auto f = s.Get(c.keys[which]);
        if (!f) {
          if (!f.error().is(ErrNotFound)) fail(f.error().message());
          ++out.notFound;
          break;
        }
        // The handle is disposed before the read, so the reader alone must keep the content
        // available.
        ReaderPtr r = (*f)->Open();
        (*f)->Dispose();
        auto all = base::readAll(*r);
        if (!all || SumKey(*all) != c.keys[which]) fail("read back wrong content");
        ++out.reads;
        break;
      }
      case 3: {  // walk the chunks, open one of them, or rebuild from them
        if (held.empty()) break;
        File& from = *held[rng() % held.size()];
        if (rng() % 3 == 0) {
          // Its chunks by reference, with a whole file's bytes before them
          // now and then, give the file of those bytes.
          auto t = s.Create(fmt::format("r{}", seed));
          const bool prefix = rng() % 2 == 0;
          if (prefix) (void)t->Write(std::span<const char>(c.items[0]));
          bool ok = true;
          auto it = from.Chunks();
          while (ok && it->Next()) {
            FilePtr chunk = it->File();
            auto a = t->AppendFile(*chunk);
            if (!a) {
              if (!a.error().is(ErrNotEnoughSpace)) fail(a.error().message());
              ok = false;
            }
          }
          // After a failed append Close is skipped and r is a placeholder; the tests of ok below
          // keep it from counting as a result.
          auto r = ok ? t->Close() : base::Result<void>(base::ok());
          if (ok && r) {
            FilePtr f = t->File();
            // With the 20-byte prefix, a 2000-byte file must give 2020 bytes whose key equals the
            // sum over the plain content, however it was pieced together.
            std::string want = (prefix ? c.items[0] : std::string()) + testing::readAllOf(from);
            if (f->Key() != SumKey(want) || testing::readAllOf(*f) != want) fail("wrong file rebuilt");
          } else if (ok && !r.error().is(ErrNotEnoughSpace)) {
            fail(r.error().message());
          }
          t->Dispose();
          break;
        }
        auto it = from.Chunks();
        int64_t total = 0;
        while (it->Next()) {
          total += it->Size();
          if (rng() % 8 == 0) {
            FilePtr chunk = it->File();
            auto bytes = testing::readAllOf(*chunk);
            if (SumKey(bytes) != it->Key()) fail("chunk content does not match its key");
          }
        }
        (void)total;
        break;
      }
      case 4: {  // duplicate, keep a reader open across later rounds
        if (held.empty()) break;
        // d ends with this round while its reader may stay, and case 5 may later drop the original
        // too.
        FilePtr d = held[rng() % held.size()]->Duplicate();
        if (readers.size() < 3) readers.push_back(d->Open());
        break;
      }
      case 5:
        if (!held.empty()) held.erase(held.begin() + static_cast<long>(rng() % held.size()));
        if (!readers.empty()) {
          // By now the file's handles may be gone and evictions may have run; reading must still
          // succeed.
          auto all = base::readAll(*readers.back());
          if (!all) fail("reader failed");
          (void)readers.back()->close();
          readers.pop_back();
        }
        break;
      case 6:
        if (rng() % 4 == 0) s.FreeCache();
        break;
      case 7: {
        UsageInfo u = s.GetUsageInfo();
        // A snapshot taken while others change the store must still satisfy 0 <= Locked <= Used <=
        // Capacity.
        if (u.Used > u.Capacity || u.Locked > u.Used || u.Locked < 0) fail("usage out of range: " + u.String());
        if (rng() % 10 == 0) {
          base::DiscardWriter w;
          writerPrinter p(w);
          s.DumpStatistics(p);
        }
        break;
      }
    }
  }
}

TEST(RamStorageStressTest, ConcurrentUseKeepsTheAccounting) {
  const Contents contents;
  // Small against items of up to 251999 bytes, so eight workers run into a full store and force
  // evictions.
  auto s = makeRamStorage(600000);
  Outcomes out;
  std::vector<base::Task> tasks;
  for (uint32_t i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it; seeds 1000 to 1007 give each
    // worker its own sequence of actions.
    tasks.push_back(base::spawn(fmt::format("stress {}", i), [&, i] { worker(*s, contents, 1000 + i, out); }));
  }
  // Joining first makes the counts final and ends the workers' references before the store is
  // checked.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(out.errors.load(), 0);
  // The run exercised stores, reads, evictions and a full store.
  EXPECT_GT(out.stored.load(), 0);
  EXPECT_GT(out.reads.load(), 0);
  EXPECT_GT(out.notFound.load(), 0);
  EXPECT_GT(out.noSpace.load(), 0);
  std::cout << "stored " << out.stored << ", read " << out.reads << ", not found " << out.notFound << ", no space "
            << out.noSpace << "\n";
  auto r = s->checkConsistency(true);
  EXPECT_TRUE(r) << r.error().message();
  // Everything left is cache: a full FreeCache empties the store.
  const int64_t used = s->GetUsageInfo().Used;
  // Rules out an empty store, for which the FreeCache check would pass trivially.
  EXPECT_GT(s->unlockedKeys().size(), 0u);
  EXPECT_EQ(s->FreeCache(), used);
  EXPECT_EQ(s->GetUsageInfo(), (UsageInfo{0, 600000, 0}));
  EXPECT_EQ(s->numEntries(), 0u);
}

}  // namespace
}  // namespace fenwox::oxel::ram
