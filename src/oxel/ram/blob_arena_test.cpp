#include "oxel/ram/blob_arena.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include "oxel/ram/entry.h"
#include "oxel/ram/ram_storage.h"
#include "oxel/ram/testing/util.h"

namespace fenwox::oxel::ram {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

char* at(void* p) { return static_cast<char*>(p); }

TEST(BlobArenaTest, FreeNeighboursMerge) {
  auto a = BlobArena::make(64 * kMiB);
  // Three pieces in a row at the start of the first block.
  char* x = at(a->allocate(100));
  char* y = at(a->allocate(64));
  char* z = at(a->allocate(1000));
  EXPECT_EQ(y, x + 128);  // 100 bytes take two granules
  EXPECT_EQ(z, y + 64);
  EXPECT_EQ(a->stats().used, 128u + 64 + 1024);
  EXPECT_EQ(a->stats().mapped, BlobArena::kBlockSize);
  struct Step {
    char* free;
    size_t size;
    size_t extents;  // free extents after the step
  };
  // The rest of the block is one extent; y alone is a second; x joins y; z
  // joins both and the block's rest.
  for (const Step& s : {Step{y, 64, 2}, Step{x, 100, 2}, Step{z, 1000, 1}}) {
    a->deallocate(s.free, s.size);
    EXPECT_EQ(a->stats().freeExtents, s.extents);
  }
  EXPECT_EQ(a->stats().used, 0u);
  EXPECT_EQ(a->stats().retained, kPage);  // the one page the three pieces touched
  // Freed bytes are taken again first.
  EXPECT_EQ(at(a->allocate(64)), x);
}

TEST(BlobArenaTest, BestFitPlacesInTheSmallestHole) {
  auto a = BlobArena::make(64 * kMiB);
  // Holes of 3, 1 and 2 granules between live pieces.
  std::vector<char*> p;
  for (size_t g : {3, 1, 1, 1, 2, 1}) p.push_back(at(a->allocate(g * 64)));
  a->deallocate(p[0], 3 * 64);
  a->deallocate(p[2], 64);
  a->deallocate(p[4], 2 * 64);
  EXPECT_EQ(at(a->allocate(2 * 64)), p[4]);
  EXPECT_EQ(at(a->allocate(64)), p[2]);
  EXPECT_EQ(at(a->allocate(64)), p[0]);  // the first granule of the 3-hole
  EXPECT_EQ(at(a->allocate(2 * 64)), p[0] + 64);
}

// Freed bytes stay resident up to the retain limit; beyond it, pages go back
// to the system until half the limit is left.
TEST(BlobArenaTest, FreedPagesGoBackBeyondTheRetainLimit) {
  struct Case {
    size_t limit;
    size_t freed;  // of 32 written pieces of 1 MiB
  } cases[] = {
      {0, 32 * kMiB},
      {0, 1 * kMiB},
      {16 * kMiB, 8 * kMiB},  // within the limit: kept for reuse
      {16 * kMiB, 16 * kMiB},
      {16 * kMiB, 17 * kMiB},  // beyond it: pages go back
      {16 * kMiB, 32 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} MiB, freed {} MiB", c.limit / kMiB, c.freed / kMiB));
    auto a = BlobArena::make(c.limit);
    std::vector<char*> pieces;
    for (int i = 0; i < 32; ++i) {
      pieces.push_back(at(a->allocate(kMiB)));
      std::memset(pieces.back(), 0x5a, kMiB);
    }
    EXPECT_EQ(a->residentBytes(), 32 * kMiB);
    // Every other piece first, so that the freed ones are apart for a while.
    std::vector<size_t> order;
    for (size_t i = 0; i < 32; i += 2) order.push_back(i);
    for (size_t i = 1; i < 32; i += 2) order.push_back(i);
    order.resize(c.freed / kMiB);
    for (size_t i : order) {
      a->deallocate(pieces[i], kMiB);
      pieces[i] = nullptr;
    }
    const size_t live = 32 * kMiB - c.freed;
    const size_t resident = a->residentBytes();
    if (c.freed <= c.limit) {
      EXPECT_EQ(resident, 32 * kMiB);
    } else {
      EXPECT_GE(resident, live);
      EXPECT_LE(resident, live + c.limit);
    }
    EXPECT_LE(a->stats().retained, c.limit);
    // The live pieces kept their bytes.
    for (char* p : pieces) {
      if (p == nullptr) continue;
      ASSERT_EQ(p[0], 0x5a);
      ASSERT_EQ(p[kMiB - 1], 0x5a);
    }
  }
}

// With a release delay, freed pages stay for new pieces for a while, and go
// back after it; at once when in use and freed bytes pass the hold limit.
TEST(BlobArenaTest, DelayedReleaseLetsNewPiecesReuseThePages) {
  auto fill = [](BlobArena& a) {
    std::vector<char*> pieces;
    for (int i = 0; i < 16; ++i) {
      pieces.push_back(at(a.allocate(kMiB)));
      std::memset(pieces.back(), 0x5a, kMiB);
    }
    return pieces;
  };
  {
    // A delay far longer than the test: freed pages are taken again.
    auto a = BlobArena::make(0, std::chrono::minutes(10), 64 * kMiB);
    for (char* p : fill(*a)) a->deallocate(p, kMiB);
    EXPECT_EQ(a->residentBytes(), 16 * kMiB);
    EXPECT_EQ(a->stats().retained, 16 * kMiB);
    std::vector<char*> again = fill(*a);
    EXPECT_EQ(a->residentBytes(), 16 * kMiB);  // no fresh page was needed
    EXPECT_EQ(a->stats().retained, 0u);
    for (char* p : again) a->deallocate(p, kMiB);
  }
  {
    // A short delay: the pages go back by themselves.
    auto a = BlobArena::make(0, std::chrono::milliseconds(20), 64 * kMiB);
    for (char* p : fill(*a)) a->deallocate(p, kMiB);
    EXPECT_TRUE(a->waitForRelease(std::chrono::seconds(20)));
    EXPECT_EQ(a->residentBytes(), 0u);
    EXPECT_EQ(a->stats().retained, 0u);
  }
  {
    // Bytes in use and freed ones together never stay beyond the hold limit:
    // the first frees go back at once, the rest waits.
    const size_t hold = 8 * kMiB;
    auto a = BlobArena::make(0, std::chrono::minutes(10), hold);
    std::vector<char*> pieces = fill(*a);
    for (size_t i = 0; i < pieces.size(); ++i) {
      a->deallocate(pieces[i], kMiB);
      EXPECT_LE(a->residentBytes(), std::max(hold, (pieces.size() - i - 1) * kMiB)) << i;
    }
    EXPECT_EQ(a->residentBytes(), hold);
  }
}

TEST(BlobArenaTest, PagesSharedWithLivePiecesStay) {
  auto a = BlobArena::make(0);
  // A piece that ends inside a page, a free stretch, a piece that starts in
  // a page: only the pages wholly inside the stretch go.
  char* first = at(a->allocate(kPage / 2));
  char* middle = at(a->allocate(8 * kPage));
  char* last = at(a->allocate(kPage));
  std::memset(first, 1, kPage / 2);
  std::memset(middle, 2, 8 * kPage);
  std::memset(last, 3, kPage);
  a->deallocate(middle, 8 * kPage);
  // The first page (first piece and the start of the stretch) and the last
  // two (the end of the stretch and the last piece).
  EXPECT_EQ(a->residentBytes(), 3 * kPage);
  EXPECT_EQ(first[kPage / 2 - 1], 1);
  EXPECT_EQ(last[0], 3);
  EXPECT_EQ(last[kPage - 1], 3);
}

TEST(BlobArenaTest, LargeRequestsHaveTheirOwnMapping) {
  auto a = BlobArena::make(0);
  const size_t big = BlobArena::kLargeRequest + 1;
  char* p = at(a->allocate(big));
  std::memset(p, 7, big);
  EXPECT_EQ(a->stats().mapped, (big + kPage - 1) / kPage * kPage);
  EXPECT_GE(a->residentBytes(), big);
  a->deallocate(p, big);
  EXPECT_EQ(a->stats().mapped, 0u);
  EXPECT_EQ(a->stats().used, 0u);
  EXPECT_EQ(a->residentBytes(), 0u);
}

TEST(BlobArenaTest, RunPlacesPiecesTogetherAndGivesBackTheRest) {
  auto a = BlobArena::make(64 * kMiB);
  // Another writer's piece first, then a run: its pieces follow each other.
  char* other = at(a->allocate(64));
  {
    BlobArena::Run run(a);
    char* p1 = at(run.allocate(8000));
    char* p2 = at(run.allocate(100));
    char* p3 = at(run.allocate(130000));
    EXPECT_EQ(p1, other + 64);
    EXPECT_EQ(p2, p1 + 8000);
    EXPECT_EQ(p3, p2 + 128);
    // The run holds its whole first reservation.
    EXPECT_EQ(a->stats().used, 64 + BlobArena::kFirstRun);
    // A piece that does not fit the rest: the rest goes back, and the next,
    // larger reservation takes it again with what follows.
    char* p4 = at(run.allocate(130000));
    EXPECT_EQ(p4, p3 + 130048);
    EXPECT_EQ(a->stats().used, 64 + (p4 - p1) + 2 * BlobArena::kFirstRun);
    a->deallocate(p1, 8000);
    a->deallocate(p2, 100);
    a->deallocate(p3, 130000);
    a->deallocate(p4, 130000);
  }
  // Released with the run: only `other` is in use.
  EXPECT_EQ(a->stats().used, 64u);
  EXPECT_EQ(a->stats().freeExtents, 1u);
  a->deallocate(other, 64);
}

// Many tasks write pieces through runs and free them in another order, with
// pages released all the while: live bytes are never lost, the accounting
// adds up, and resident memory stays near the bytes in use.
TEST(BlobArenaTest, ConcurrentChurnKeepsLiveBytes) {
  auto a = BlobArena::make(2 * kMiB);
  struct Piece {
    unsigned char* p;
    size_t size;
    unsigned char fill;
  };
  std::mutex mutex;
  std::vector<Piece> live;  // shared: any task may free any piece
  std::atomic<int> corrupt{0};
  auto check = [&](const Piece& x) {
    if (x.p[0] != x.fill || x.p[x.size / 2] != x.fill || x.p[x.size - 1] != x.fill) ++corrupt;
  };
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      BlobArena::Run run(a);
      for (int i = 0; i < 3000; ++i) {
        // Chunk-like sizes: mostly a few KiB, up to 128 KiB.
        size_t size = 1 + std::min<size_t>(std::exponential_distribution<>(1.0 / 8192)(rng), 128 * kKiB);
        Piece x{static_cast<unsigned char*>(run.allocate(size)), size, static_cast<unsigned char>(rng())};
        std::memset(x.p, x.fill, size);
        std::vector<Piece> gone;
        {
          std::lock_guard g(mutex);
          live.push_back(x);
          // Keep about 16 MiB live: free random pieces, often other tasks'.
          size_t bytes = 0;
          for (const Piece& l : live) bytes += l.size;
          while (bytes > 16 * kMiB) {
            size_t k = rng() % live.size();
            bytes -= live[k].size;
            gone.push_back(live[k]);
            live[k] = live.back();
            live.pop_back();
          }
        }
        for (const Piece& g : gone) {
          check(g);
          a->deallocate(g.p, g.size);
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(corrupt.load(), 0);
  size_t bytes = 0, granules = 0;
  for (const Piece& l : live) {
    check(l);
    bytes += l.size;
    granules += (l.size + 63) / 64 * 64;
  }
  EXPECT_EQ(corrupt.load(), 0);
  // Runs were released when their tasks ended.
  const auto st = a->stats();
  EXPECT_EQ(st.used, granules);
  EXPECT_LE(st.retained, 2 * kMiB);
  // Resident: the live bytes, the retained ones, and at most two shared
  // pages around each free extent.
  EXPECT_LE(a->residentBytes(), granules + st.retained + 2 * kPage * st.freeExtents);
  EXPECT_LE(a->residentBytes(), bytes * 3 / 2);
  for (const Piece& l : live) a->deallocate(l.p, l.size);
  EXPECT_EQ(a->stats().used, 0u);
  // One extent per block, or fewer where blocks follow each other.
  EXPECT_LE(a->stats().freeExtents, a->stats().mapped / BlobArena::kBlockSize);
  // The retained pages, and at most the two shared pages around each free
  // extent that the bound above allows for as well (a run under
  // ThreadSanitizer once held one such page beyond the 2 MiB).
  EXPECT_LE(a->residentBytes(), 2 * kMiB + 2 * kPage * a->stats().freeExtents);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, free space and the unused part of a run are
// poisoned, so that a read of freed bytes is reported.
TEST(BlobArenaTest, FreeSpaceIsPoisoned) {
  auto a = BlobArena::make(0);
  char* p = at(a->allocate(100));
  EXPECT_FALSE(__asan_address_is_poisoned(p));
  EXPECT_FALSE(__asan_address_is_poisoned(p + 127));
  EXPECT_TRUE(__asan_address_is_poisoned(p + 128));
  a->deallocate(p, 100);
  EXPECT_TRUE(__asan_address_is_poisoned(p));
  BlobArena::Run run(a);
  char* q = at(run.allocate(64));
  EXPECT_FALSE(__asan_address_is_poisoned(q + 63));
  EXPECT_TRUE(__asan_address_is_poisoned(q + 64));
  a->deallocate(q, 64);
}
#endif

// A blob's bytes keep the arena alive: a reader of a file stored whole may
// outlive the store.
TEST(BlobArenaTest, BlobOutlivesItsStore) {
  const std::string content = testing::randomBytes(100, 3);  // stored whole
  ReaderPtr reader;
  {
    auto s = makeRamStorage(1 << 20, BufferSource::arena);
    FilePtr f = testing::storeContent(*s, content);
    ASSERT_FALSE(f->IsChunked());
    reader = f->Open();
    f->Dispose();
    s->FreeCache();
    EXPECT_EQ(s->numEntries(), 0u);
  }
  auto all = base::readAll(*reader);
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all == content);
}

}  // namespace
}  // namespace fenwox::oxel::ram
