// Resident memory of a store under churn: waves of tasks fill a small store
// several times over while a few files stay held; resident memory must stay
// near the capacity, and after FreeCache drop back to what is still held.
// Measured on the whole process (/proc/self/statm), which is what an operator
// of the node sees, and on the store's arena alone (mincore), which a
// sanitizer's own allocations do not disturb.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oxel/ram/ram_storage.h"

namespace fenwox::oxel::ram {
namespace {

constexpr int64_t kMiB = 1 << 20;

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Writes `size` bytes of distinct pseudo-random content into a new file.
FilePtr writeFile(ramStorage& s, uint64_t seed, size_t size) {
  auto t = s.Create("churn");
  std::vector<char> piece(64 * 1024);
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t done = 0; done < size; done += piece.size()) {
    for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(piece.data() + i, &x, 8);
    }
    if (!t->Write(piece)) return nullptr;
  }
  if (!t->Close()) return nullptr;
  return t->File();
}

// Under a sanitizer, the process holds freed heap memory in quarantine and
// shadow memory besides: only the arena's own residency is judged there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeProcess = false;
#else
constexpr bool kJudgeProcess = true;
#endif

TEST(RamStorageMemoryTest, ResidentMemoryFollowsTheStoredBytes) {
  constexpr int64_t kCapacity = 96 * kMiB;
  constexpr size_t kFileSize = 1 << 20;
  constexpr int kWaves = 4;           // fresh tasks each wave, as connections come and go
  constexpr int kTasks = 8;
  constexpr int kFilesPerTask = 12;   // 4 waves × 8 tasks × 12 MiB: four times the capacity
  constexpr int kHoldEvery = 16;      // every 16th file stays held: 24 MiB
  const int64_t baseline = residentBytes();
  int64_t full = 0, afterFree = 0, held = 0, arenaFull = 0, arenaAfterFree = 0;
  {
    auto s = makeRamStorage(kCapacity);
    EXPECT_NE(s->arena(), nullptr) << "the store's bytes come from the general heap";
    auto arenaResident = [&] { return s->arena() ? static_cast<int64_t>(s->arena()->residentBytes()) : 0; };
    std::mutex heldMutex;
    std::vector<FilePtr> holding;
    int failures = 0;
    for (int wave = 0; wave < kWaves; ++wave) {
      std::vector<std::thread> tasks;
      for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&, wave, t] {
          for (int i = 0; i < kFilesPerTask; ++i) {
            const int n = (wave * kTasks + t) * kFilesPerTask + i;
            FilePtr f = writeFile(*s, static_cast<uint64_t>(n) + 1, kFileSize);
            std::lock_guard g(heldMutex);
            if (f == nullptr) {
              ++failures;
            } else if (n % kHoldEvery == 0) {
              holding.push_back(std::move(f));
            }
          }
        });
      }
      for (auto& t : tasks) t.join();
    }
    ASSERT_EQ(failures, 0);
    ASSERT_TRUE(s->checkConsistency());
    full = residentBytes() - baseline;
    arenaFull = arenaResident();
    const int64_t used = s->GetUsageInfo().Used;
    EXPECT_GT(used, kCapacity * 9 / 10);

    s->FreeCache();
    // Freed pages beyond what the arena retains go back after a delay.
    if (s->arena()) {
      EXPECT_TRUE(s->arena()->waitForRelease(std::chrono::seconds(20)));
    }
    held = s->GetUsageInfo().Used;
    EXPECT_EQ(held, s->GetUsageInfo().Locked);
    afterFree = residentBytes() - baseline;
    arenaAfterFree = arenaResident();
    holding.clear();
  }
  const int64_t gone = residentBytes() - baseline;
  // Full: the stored bytes plus a fifth for placement and a small fixed
  // amount; cache freed: what is still held, plus little.
  EXPECT_LE(arenaFull, kCapacity * 6 / 5) << "full store: arena " << arenaFull / kMiB << " MiB resident";
  EXPECT_LE(arenaAfterFree, held * 6 / 5 + 4 * kMiB)
      << "after FreeCache: arena " << arenaAfterFree / kMiB << " MiB resident, " << held / kMiB << " MiB held";
  // The process besides holds the entries and the tasks' buffers, on the
  // general heap, which keeps some of what it freed.
  if (kJudgeProcess) {
    EXPECT_LE(full, kCapacity * 6 / 5 + 24 * kMiB) << "full store: " << full / kMiB << " MiB resident";
    EXPECT_LE(afterFree, held * 6 / 5 + 24 * kMiB)
        << "after FreeCache: " << afterFree / kMiB << " MiB resident, " << held / kMiB << " MiB held";
    // Store and files gone: back to the start.
    EXPECT_LE(gone, 24 * kMiB) << "store gone: " << gone / kMiB << " MiB resident";
  }
  std::printf("arena resident: full %lld MiB, after FreeCache %lld MiB\n", static_cast<long long>(arenaFull / kMiB),
              static_cast<long long>(arenaAfterFree / kMiB));
  std::printf("resident growth: full %lld MiB, after FreeCache %lld MiB (held %lld MiB), store gone %lld MiB\n",
              static_cast<long long>(full / kMiB), static_cast<long long>(afterFree / kMiB),
              static_cast<long long>(held / kMiB), static_cast<long long>(gone / kMiB));
}

}  // namespace
}  // namespace fenwox::oxel::ram
