// The parallel way of a temporary's Write (writeParallel): the same chunks,
// keys and errors as the serial way, whatever the writes' sizes and however
// many ingests share the pool; nothing left behind by a failed or abandoned
// ingest.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task.h"
#include "oxel/errors.h"
#include "oxel/ram/handles.h"
#include "oxel/ram/testing/util.h"

namespace fenwox::oxel::ram {
namespace {

using testing::chunkContents;
using testing::ChunkSeen;
using testing::listChunks;
using testing::randomBytes;

// The chunk list a store must make of `data`, found without a store.
std::vector<ChunkSeen> expectedChunks(const std::string& data) {
  std::vector<ChunkSeen> out;
  for (const std::string& c : chunkContents(data)) out.push_back({SumKey(c), static_cast<int64_t>(c.size())});
  return out;
}

// The chunk list of a fixed-size temporary of `data`.
std::vector<ChunkSeen> expectedFixedChunks(const std::string& data) {
  std::vector<ChunkSeen> out;
  for (size_t at = 0; at < data.size(); at += kFixedChunkSize) {
    const std::string c = data.substr(at, kFixedChunkSize);
    out.push_back({SumKey(c), static_cast<int64_t>(c.size())});
  }
  return out;
}

// Writes `data` in pieces cycling through `pieces`, then closes.
base::Result<void> writeInPieces(Temporary& t, const std::string& data, const std::vector<size_t>& pieces) {
  size_t pos = 0;
  for (size_t call = 0; pos < data.size(); ++call) {
    const size_t n = std::min(pieces[call % pieces.size()], data.size() - pos);
    auto w = t.Write(std::span<const char>(data.data() + pos, n));
    if (!w) return base::fail(w.error());
    pos += n;
  }
  return t.Close();
}

TEST(ParallelIngestTest, SameChunksAndKeysAsTheSerialWay) {
  const std::string random = randomBytes(3 << 20, 31);
  std::string mixed = randomBytes(600000, 32) + std::string(400000, '\0') + randomBytes(300000, 33);
  const struct {
    const char* name;
    const std::string* data;
  } inputs[] = {{"random", &random}, {"mixed", &mixed}};
  // Large writes, small ones between them (the parallel way once begun
  // takes them too), one write of several slices, and writes that switch
  // from the serial way with bytes in the buffer.
  const std::vector<std::vector<size_t>> pieces = {
      {64 << 10}, {256 << 10, 1, 5000, 100000}, {size_t{3} << 20}, {1000, 1000, 70000}, {16 << 10, 131071, 131073}};
  // A fixed-size and a content-defined cut of the same bytes are one file:
  // a store for each.
  for (const bool fixed : {false, true}) {
    for (size_t workers : {size_t{0}, size_t{1}, size_t{3}}) {
      auto s = makeRamStorage(64 << 20, BufferSource::arena, workers);
      EXPECT_EQ(s->ingestPool().workers(), workers);
      for (const auto& in : inputs) {
        const auto want = fixed ? expectedFixedChunks(*in.data) : expectedChunks(*in.data);
        for (const auto& p : pieces) {
          SCOPED_TRACE(
              fmt::format("{}{}, {} workers, pieces of {}", in.name, fixed ? " (fixed)" : "", workers, p.front()));
          auto t = fixed ? s->CreateFixedChunked("parallel") : s->Create("parallel");
          ASSERT_TRUE(writeInPieces(*t, *in.data, p));
          FilePtr f = t->File();
          EXPECT_EQ(f->Key(), SumKey(*in.data));
          EXPECT_EQ(listChunks(*f), want);
          EXPECT_EQ(testing::readAllOf(*f), *in.data);
          f->Dispose();
          t->Dispose();
        }
      }
      EXPECT_TRUE(s->checkConsistency(true));
      s->FreeCache();
      EXPECT_EQ(s->GetUsageInfo().Used, 0);
    }
  }
}

TEST(ParallelIngestTest, AppendFileAfterParallelWrites) {
  auto s = makeRamStorage(64 << 20, BufferSource::arena, 3);
  const std::string a = randomBytes(700000, 41), b = randomBytes(300000, 42), c = randomBytes(500000, 43);
  FilePtr held = testing::storeContent(*s, b);
  auto t = s->Create("append");
  ASSERT_TRUE(t->Write(a));
  ASSERT_TRUE(t->AppendFile(*held));
  ASSERT_TRUE(t->Write(c));
  ASSERT_TRUE(t->Close());
  FilePtr f = t->File();
  EXPECT_EQ(f->Key(), SumKey(a + b + c));
  EXPECT_EQ(listChunks(*f), expectedChunks(a + b + c));
}

// A store too small for the file: the write that cuts the chunk that does
// not fit fails, as in the serial way, and disposing gives back every
// reference; with the store, the pool's workers end.
TEST(ParallelIngestTest, FailureMidStreamReleasesEverything) {
  const size_t tasksBefore = base::runningTaskCount();
  {
    const std::string data = randomBytes(4 << 20, 51);
    auto s = makeRamStorage(1 << 20, BufferSource::arena, 3);
    auto t = s->Create("too big");
    size_t pos = 0, failedAt = 0;
    base::Error err;
    for (; pos < data.size(); pos += 256 << 10) {
      auto w = t->Write(std::span<const char>(data.data() + pos, 256 << 10));
      if (!w) {
        err = w.error();
        failedAt = pos;
        break;
      }
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(ErrNotEnoughSpace)) << err.message();
    // The failing write is the one whose chunks pass the capacity.
    EXPECT_LT(failedAt, size_t{1} << 20);
    EXPECT_GE(failedAt + (256 << 10), (size_t{1} << 20) - (132 << 10));
    EXPECT_TRUE(t->Write(std::span<const char>(data.data(), 10)).error().is(ErrInvalidTemporaryState));
    EXPECT_TRUE(t->Close().error().is(ErrInvalidTemporaryState));
    EXPECT_GT(s->GetUsageInfo().Locked, 0);
    t->Dispose();
    EXPECT_EQ(s->GetUsageInfo().Locked, 0);
    EXPECT_TRUE(s->checkConsistency(true));
  }
  EXPECT_EQ(base::runningTaskCount(), tasksBefore);
}

// Disposed in the middle of the stream, with the file key still behind:
// the references go back at once and nothing hashes into the dead temporary.
TEST(ParallelIngestTest, CancelledIngestReleasesItsChunks) {
  auto s = makeRamStorage(64 << 20, BufferSource::arena, 2);
  const std::string data = randomBytes(6 << 20, 61);
  for (size_t stop : {size_t{1}, size_t{5}, size_t{20}}) {
    SCOPED_TRACE(stop);
    auto t = s->Create("cancelled");
    for (size_t i = 0; i < stop; ++i)
      ASSERT_TRUE(t->Write(std::span<const char>(data.data() + i * (256 << 10), 256 << 10)));
    EXPECT_GT(s->GetUsageInfo().Locked, 0);
    t->Dispose();
    EXPECT_EQ(s->GetUsageInfo().Locked, 0);
    t.reset();
  }
  EXPECT_TRUE(s->checkConsistency(true));
  // The store still ingests after that.
  auto t = s->Create("after");
  ASSERT_TRUE(writeInPieces(*t, data, {256 << 10}));
  EXPECT_EQ(t->File()->Key(), SumKey(data));
}

// Many ingests share a pool of two: distinct files and the same file at
// once, each with the keys it must have.
TEST(ParallelIngestTest, ManyIngestsAtOnce) {
  auto s = makeRamStorage(256 << 20, BufferSource::arena, 2);
  std::vector<std::string> files;
  for (uint32_t i = 0; i < 6; ++i) files.push_back(randomBytes((1 << 20) + i * 77777, 70 + i));
  constexpr size_t kIngests = 12;
  std::vector<std::string> failures(kIngests);
  {
    std::vector<std::thread> ingests;
    for (size_t k = 0; k < kIngests; ++k) {
      ingests.emplace_back([&, k] {
        const std::string& data = files[k % files.size()];
        auto t = s->Create(fmt::format("ingest {}", k));
        if (auto r = writeInPieces(*t, data, {64 << 10, 256 << 10, 3000}); !r) {
          failures[k] = r.error().message();
          return;
        }
        FilePtr f = t->File();
        if (f->Key() != SumKey(data)) failures[k] = "wrong file key";
        if (listChunks(*f) != expectedChunks(data)) failures[k] = "wrong chunks";
      });
    }
    for (auto& t : ingests) t.join();
  }
  for (size_t k = 0; k < kIngests; ++k) EXPECT_EQ(failures[k], "") << k;
  EXPECT_TRUE(s->checkConsistency(true));
  s->FreeCache();
  EXPECT_EQ(s->GetUsageInfo().Used, 0);
}

// The pool starts workers as jobs come, never more than its size, and an
// idle one ends: a node at rest runs no ingest worker.
TEST(IngestPoolTest, WorkersComeWithJobsAndEndWhenIdle) {
  const size_t before = base::runningTaskCount();
  IngestPool pool(2);
  std::mutex m;
  std::condition_variable cv;
  size_t ran = 0;
  bool release = false;
  for (int i = 0; i < 5; ++i) {
    pool.offer([&] {
      std::unique_lock g(m);
      ++ran;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    });
  }
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return ran == 2; });
    EXPECT_EQ(base::runningTaskCount(), before + 2);
    release = true;
    cv.notify_all();
    cv.wait(g, [&] { return ran == 5; });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10 * IngestPool::kIdleEnd;
  while (base::runningTaskCount() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(IngestPool::kIdleEnd / 5);
  }
  EXPECT_EQ(base::runningTaskCount(), before);
  // And come back for the next job.
  std::atomic<bool> done{false};
  pool.offer([&] {
    done = true;
    done.notify_all();
  });
  done.wait(false);
}

}  // namespace
}  // namespace fenwox::oxel::ram
