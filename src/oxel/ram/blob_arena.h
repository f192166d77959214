// BlobArena: the memory of the store's bytes, kept apart from the general heap.
//
// Why it exists: the store holds up to its capacity (1.5 GiB) in chunks of at
// most 128 KiB, written by whichever task receives a file and freed by
// eviction, much later and in another order, from another task. Taken from
// the general heap (glibc malloc), those buffers land in per-thread arenas
// below the dynamic mmap threshold, and memory freed there stays resident:
// under churn (many concurrent buys, large refused uploads) the node held
// three times the store's capacity. The arena maps its own blocks, so that
// memory freed by any task is reused by every other one and its pages can go
// back to the system: resident memory follows the bytes stored.
//
// Placement: free space is a set of extents kept outside the mapped memory
// (no header is ever written into free space, so released pages stay
// released), merged with their free neighbours on every free. An extent
// knows how many bytes of its pages are dirty (touched by freed pieces, so
// possibly resident; an upper bound) and the range they lie in. A request takes the best-fitting extent with dirty
// bytes, placed at them, else the best-fitting one: freed pages are reused
// before fresh ones are faulted in. A writer (a temporary) reserves a Run,
// consecutive space it fills piece by piece without the arena's lock, so that
// the chunks of one file lie together and leave whole runs free when the file
// goes, not holes between other files' chunks. Pieces are 64-byte granules.
//
// Release: dirty bytes stay resident for reuse up to `retainLimit`. Beyond
// it, the dirty pages of the largest extents go back (madvise
// MADV_DONTNEED) until half the limit is left: at once, or, while the bytes
// in use and dirty stay within `holdLimit` (the store's capacity), after
// `releaseDelay`, so that a store emptied and filled again takes its pages
// back instead of faulting fresh ones in; a task of the arena, started the
// first time it is needed, does the delayed release. So the resident bytes
// stay within max(bytes in use + retainLimit, holdLimit), plus the pages that
// live pieces share with free space. Requests above kLargeRequest get a
// mapping of their own, unmapped when freed.
//
// Thread-safety: allocate, deallocate and the statistics may be called from
// any thread; one mutex guards the extents, and pages are released under it
// so that no piece can be placed in them meanwhile. A Run belongs to one task
// at a time. The arena lives as long as its last owner: the store, a Run, or
// a buffer (whose allocator holds it), so bytes read after their entry was
// evicted stay valid; its release task ends with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/task.h"

namespace fenwox::oxel::ram {

class BlobArena {
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  // Granule of placement and alignment of every piece.
  static constexpr size_t kGranule = 64;
  // Requests above this size are mapped on their own.
  static constexpr size_t kLargeRequest = size_t{8} << 20;
  // The mapped blocks that ordinary pieces are placed in.
  static constexpr size_t kBlockSize = size_t{64} << 20;
  // Reservation sizes of a run: the first holds two chunks, later ones grow.
  static constexpr size_t kFirstRun = size_t{256} << 10;
  static constexpr size_t kMaxRun = size_t{2} << 20;

  // A new arena that keeps up to `retainLimit` freed bytes resident; with a
  // `releaseDelay`, more of them for that long while in use and freed bytes
  // stay within `holdLimit`.
  static std::shared_ptr<BlobArena> make(size_t retainLimit, std::chrono::milliseconds releaseDelay = {},
                                         size_t holdLimit = 0) {
    return std::make_shared<BlobArena>(PassKey(), retainLimit, releaseDelay, holdLimit);
  }
  BlobArena(PassKey, size_t retainLimit, std::chrono::milliseconds releaseDelay, size_t holdLimit)
      : retainLimit_(retainLimit), releaseDelay_(releaseDelay), holdLimit_(holdLimit) {}
  ~BlobArena();
  BlobArena(const BlobArena&) = delete;
  BlobArena& operator=(const BlobArena&) = delete;

  // `size` bytes (at least one granule), aligned to kGranule; throws
  // std::bad_alloc when no memory can be mapped.
  void* allocate(size_t size);
  // Gives back a piece of `size` bytes (the size it was allocated with).
  void deallocate(void* p, size_t size) noexcept;

  struct Stats {
    size_t mapped = 0;       // bytes of mapped blocks and large mappings
    size_t used = 0;         // bytes handed out (pieces and reserved runs)
    size_t retained = 0;     // bytes of dirty free pages (an upper bound)
    size_t freeExtents = 0;  // number of free extents
  };
  Stats stats();
  // Bytes of the arena's mappings that are resident now (mincore).
  size_t residentBytes();
  // Waits until no delayed release is due; false if one still is after `limit`.
  bool waitForRelease(std::chrono::milliseconds limit);

  // Consecutive space reserved for one writer, filled piece by piece without
  // the arena's lock; the unused rest goes back when the run is released or
  // destroyed. Not thread-safe: one task at a time.
  class Run {
   public:
    explicit Run(std::shared_ptr<BlobArena> arena) : arena_(std::move(arena)) {}
    ~Run() { release(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // A piece of `size` bytes, freed later with the arena's deallocate.
    void* allocate(size_t size);
    // Gives the unused rest of the current reservation back.
    void release() noexcept;
    const std::shared_ptr<BlobArena>& arena() const { return arena_; }

   private:
    std::shared_ptr<BlobArena> arena_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    // Dirty bytes the reservation took over; they may lie anywhere in it, so
    // the unused rest goes back with as many of them as its pages hold.
    size_t dirty_ = 0;
    int reservations_ = 0;  // each next reservation is larger, up to kMaxRun
  };

 private:
  struct Extent {
    size_t size;
    size_t dirty = 0;  // bytes of the pages freed pieces touched here (an upper bound)
    // Where the dirty bytes lie: [dirtyLow, dirtyHigh), when there are any.
    uintptr_t dirtyLow = 0, dirtyHigh = 0;
  };
  using Extents = std::map<uintptr_t, Extent>;
  using SizeIndex = std::set<std::pair<size_t, uintptr_t>>;  // (size, address)
  struct Taken {
    char* at;
    size_t size;
    size_t dirty;
  };

  // Frees a granule-rounded range whose pages hold up to `dirty` resident bytes.
  void freeRange(char* p, size_t size, size_t dirty) noexcept;

  // With mutex_ held.
  // Takes `want` bytes of the best-fitting extent with dirty bytes (at
  // them), else of the best-fitting one; if none holds `want`, all of the
  // largest extent of at least `min` bytes; if there is none, of a new block.
  Taken take(size_t min, size_t want);
  // Adds a free range, merged with its free neighbours.
  void addFree(uintptr_t at, Extent e);
  void insertExtent(uintptr_t at, const Extent& e);
  void eraseExtent(Extents::iterator it);
  // Releases the dirty pages of the largest extents until at most `target`
  // bytes are dirty.
  void releasePages(size_t target);
  // Dirty bytes are beyond the limit: release now, or have the task do it later.
  void releaseExcess();
  void releaseLoop();
  void mapBlock();

  std::mutex mutex_;
  std::condition_variable changed_;  // a release fell due, was done, or the arena ends
  const size_t retainLimit_;
  const std::chrono::milliseconds releaseDelay_;
  const size_t holdLimit_;
  Extents extents_;        // by address
  SizeIndex bySize_;       // every extent
  SizeIndex dirtyBySize_;  // the extents with dirty bytes
  std::vector<std::pair<char*, size_t>> blocks_;
  std::map<char*, size_t> large_;  // mappings of their own, by address
  size_t mapped_ = 0;
  size_t used_ = 0;
  size_t dirtyBytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> releaseAt_;  // when the due release runs
  bool ending_ = false;
  base::Task releaser_;  // started on the first delayed release
};

// A standard allocator over a BlobArena, for allocate_shared: it places
// through `run` when given, else directly; it frees into the arena (the run
// may be gone by then) and keeps the arena alive while the memory is in use.
template <typename T>
class BlobAllocator {
 public:
  using value_type = T;
  BlobAllocator(std::shared_ptr<BlobArena> arena, BlobArena::Run* run) : arena_(std::move(arena)), run_(run) {}
  template <typename U>
  BlobAllocator(const BlobAllocator<U>& other) : arena_(other.arena_), run_(other.run_) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    return static_cast<T*>(run_ != nullptr ? run_->allocate(bytes) : arena_->allocate(bytes));
  }
  void deallocate(T* p, size_t n) noexcept { arena_->deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const BlobAllocator<U>& other) const {
    return arena_ == other.arena_;
  }

 private:
  template <typename U>
  friend class BlobAllocator;
  std::shared_ptr<BlobArena> arena_;
  BlobArena::Run* run_;
};

}  // namespace fenwox::oxel::ram
