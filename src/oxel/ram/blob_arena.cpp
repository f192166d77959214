#include "oxel/ram/blob_arena.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>

namespace fenwox::oxel::ram {

namespace {

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

size_t granules(size_t size) { return roundUp(std::max<size_t>(size, 1), BlobArena::kGranule); }

// The bytes of the pages that [from, to) touches.
size_t pageSpan(uintptr_t from, uintptr_t to) {
  const uintptr_t page = pageSize();
  return from < to ? roundUp(to, page) - from / page * page : 0;
}

char* mapAnonymous(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Where transparent huge pages are always on, one small piece would keep a
  // whole 2 MiB page resident, and releasing part of it would split it.
  (void)::madvise(p, size, MADV_NOHUGEPAGE);
  return static_cast<char*>(p);
}

}  // namespace

BlobArena::~BlobArena() {
  {
    std::lock_guard g(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  releaser_.join();
  for (const auto& [p, size] : blocks_) {
    ASAN_UNPOISON_MEMORY_REGION(p, size);
    ::munmap(p, size);
  }
  // Large mappings are freed by their owners, who keep the arena alive.
}

void* BlobArena::allocate(size_t size) {
  const size_t n = granules(size);
  if (n > kLargeRequest) {
    const size_t mapped = roundUp(n, pageSize());
    char* p = mapAnonymous(mapped);
    std::lock_guard g(mutex_);
    large_.emplace(p, mapped);
    mapped_ += mapped;
    used_ += n;
    return p;
  }
  std::lock_guard g(mutex_);
  char* p = take(n, n).at;
  ASAN_UNPOISON_MEMORY_REGION(p, n);
  return p;
}

void BlobArena::deallocate(void* p, size_t size) noexcept {
  const size_t n = granules(size);
  if (n > kLargeRequest) {
    const size_t mapped = roundUp(n, pageSize());
    {
      // Forgotten before it is unmapped: the address may be mapped again at once.
      std::lock_guard g(mutex_);
      large_.erase(static_cast<char*>(p));
      mapped_ -= mapped;
      used_ -= n;
    }
    ::munmap(p, mapped);
    return;
  }
  // The piece was written: every page it touches is resident.
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  freeRange(static_cast<char*>(p), n, pageSpan(at, at + n));
}

void BlobArena::freeRange(char* p, size_t size, size_t dirty) noexcept {
  // Under AddressSanitizer, free space (and the unused part of a run) is
  // poisoned, so a read of freed bytes is reported as in the general heap.
  ASAN_POISON_MEMORY_REGION(p, size);
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  std::lock_guard g(mutex_);
  used_ -= size;
  dirtyBytes_ += dirty;
  addFree(at, dirty > 0 ? Extent{size, dirty, at, at + size} : Extent{size});
  if (dirtyBytes_ > retainLimit_) releaseExcess();
}

BlobArena::Taken BlobArena::take(size_t min, size_t want) {
  auto pick = [&]() -> std::optional<uintptr_t> {
    for (SizeIndex* index : {&dirtyBySize_, &bySize_}) {
      auto fit = index->lower_bound({want, 0});
      if (fit != index->end()) return fit->second;
    }
    for (SizeIndex* index : {&dirtyBySize_, &bySize_}) {
      if (!index->empty() && index->rbegin()->first >= min) return index->rbegin()->second;
    }
    return std::nullopt;
  };
  std::optional<uintptr_t> found = pick();
  if (!found) {
    mapBlock();
    found = pick();
    if (!found) throw std::bad_alloc();  // more than a block: not asked for
  }
  auto it = extents_.find(*found);
  const uintptr_t start = it->first;
  const Extent e = it->second;
  eraseExtent(it);
  const uintptr_t end = start + e.size;
  const size_t size = std::min(want, e.size);
  // At the dirty bytes, as far as the extent allows.
  uintptr_t at = start;
  if (e.dirty > 0) at = std::clamp(e.dirtyLow, start, end - size);
  // Each part counts the pages of the dirty range it holds, at most as
  // many bytes as the extent counted: an upper bound for each.
  auto dirtyOf = [&](uintptr_t from, uintptr_t to) -> size_t {
    if (e.dirty == 0) return 0;
    return std::min(e.dirty, pageSpan(std::max(from, e.dirtyLow), std::min(to, e.dirtyHigh)));
  };
  auto part = [&](uintptr_t from, uintptr_t to) {
    Extent p{to - from};
    p.dirty = dirtyOf(from, to);
    if (p.dirty > 0) {
      p.dirtyLow = std::max(from, e.dirtyLow);
      p.dirtyHigh = std::min(to, e.dirtyHigh);
    }
    return p;
  };
  // Neither part merges: their other neighbours did not merge with the extent.
  dirtyBytes_ -= e.dirty;
  if (at > start) {
    Extent before = part(start, at);
    dirtyBytes_ += before.dirty;
    insertExtent(start, before);
  }
  if (at + size < end) {
    Extent after = part(at + size, end);
    dirtyBytes_ += after.dirty;
    insertExtent(at + size, after);
  }
  const size_t taken = dirtyOf(at, at + size);
  used_ += size;
  return Taken{reinterpret_cast<char*>(at), size, taken};
}

void BlobArena::addFree(uintptr_t at, Extent e) {
  const uintptr_t page = pageSize();
  // Joins the dirty bytes of a neighbour; a page both counted is counted once.
  auto join = [&](const Extent& other, bool otherFirst) {
    if (other.dirty == 0) return;
    if (e.dirty == 0) {
      e.dirtyLow = other.dirtyLow;
      e.dirtyHigh = other.dirtyHigh;
      e.dirty = other.dirty;
      return;
    }
    const uintptr_t lowerEnd = otherFirst ? other.dirtyHigh : e.dirtyHigh;
    const uintptr_t upperStart = otherFirst ? e.dirtyLow : other.dirtyLow;
    const size_t shared = (lowerEnd - 1) / page == upperStart / page ? page : 0;
    e.dirtyLow = std::min(e.dirtyLow, other.dirtyLow);
    e.dirtyHigh = std::max(e.dirtyHigh, other.dirtyHigh);
    e.dirty += other.dirty;
    const size_t less = std::min(shared, e.dirty);
    e.dirty -= less;
    dirtyBytes_ -= less;
  };
  auto next = extents_.lower_bound(at);
  if (next != extents_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size == at) {
      at = prev->first;
      e.size += prev->second.size;
      join(prev->second, true);
      eraseExtent(prev);
    }
  }
  if (next != extents_.end() && next->first == at + e.size) {
    e.size += next->second.size;
    join(next->second, false);
    eraseExtent(next);
  }
  insertExtent(at, e);
}

void BlobArena::insertExtent(uintptr_t at, const Extent& e) {
  extents_.emplace(at, e);
  bySize_.emplace(e.size, at);
  if (e.dirty > 0) dirtyBySize_.emplace(e.size, at);
}

void BlobArena::eraseExtent(Extents::iterator it) {
  bySize_.erase({it->second.size, it->first});
  if (it->second.dirty > 0) dirtyBySize_.erase({it->second.size, it->first});
  extents_.erase(it);
}

void BlobArena::releasePages(size_t target) {
  const uintptr_t page = pageSize();
  while (dirtyBytes_ > target && !dirtyBySize_.empty()) {
    auto it = extents_.find(std::prev(dirtyBySize_.end())->second);
    Extent& e = it->second;
    // The pages wholly inside the extent (its neighbours are live) that hold
    // dirty bytes.
    const uintptr_t first = std::max(roundUp(it->first, page), e.dirtyLow / page * page);
    const uintptr_t last = std::min((it->first + e.size) / page * page, roundUp(e.dirtyHigh, page));
    if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    dirtyBytes_ -= e.dirty;
    dirtyBySize_.erase({e.size, it->first});
    e.dirty = 0;
    e.dirtyLow = e.dirtyHigh = 0;
  }
}

void BlobArena::releaseExcess() {
  // Beyond the hold limit, or without a delay, at once.
  if (releaseDelay_.count() == 0 || used_ + dirtyBytes_ > holdLimit_) {
    releasePages(retainLimit_ / 2);
    return;
  }
  try {
    if (!releaser_.joinable()) releaser_ = base::spawn("oxel arena release", [this] { releaseLoop(); });
  } catch (...) {
    // Without a task the pages go back now.
    releasePages(retainLimit_ / 2);
    return;
  }
  // The delay runs from the last free: while frees go on, the bytes they
  // free may still be taken again.
  const bool waiting = releaseAt_.has_value();
  releaseAt_ = std::chrono::steady_clock::now() + releaseDelay_;
  if (!waiting) changed_.notify_all();
}

void BlobArena::releaseLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || releaseAt_.has_value(); });
    if (ending_) return;
    // Until the latest due time: a free may have moved it on meanwhile.
    while (!ending_ && releaseAt_ && std::chrono::steady_clock::now() < *releaseAt_) changed_.wait_until(lock, *releaseAt_);
    if (ending_) return;
    // What new pieces have not taken again by now goes back.
    releaseAt_.reset();
    if (dirtyBytes_ > retainLimit_) releasePages(retainLimit_ / 2);
    changed_.notify_all();
  }
}

bool BlobArena::waitForRelease(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !releaseAt_.has_value(); });
}

void BlobArena::mapBlock() {
  char* p = mapAnonymous(kBlockSize);
  ASAN_POISON_MEMORY_REGION(p, kBlockSize);
  blocks_.emplace_back(p, kBlockSize);
  mapped_ += kBlockSize;
  // A block that happens to follow another one merges with its free end.
  addFree(reinterpret_cast<uintptr_t>(p), Extent{kBlockSize});
}

BlobArena::Stats BlobArena::stats() {
  std::lock_guard g(mutex_);
  return Stats{mapped_, used_, dirtyBytes_, extents_.size()};
}

size_t BlobArena::residentBytes() {
  std::vector<std::pair<char*, size_t>> ranges;
  {
    std::lock_guard g(mutex_);
    ranges = blocks_;
    ranges.insert(ranges.end(), large_.begin(), large_.end());
  }
  const size_t page = pageSize();
  size_t resident = 0;
  std::vector<unsigned char> pages;
  for (const auto& [p, size] : ranges) {
    pages.resize(size / page);
    // A large mapping freed meanwhile fails here and counts nothing.
    if (::mincore(p, size, pages.data()) != 0) continue;
    for (unsigned char v : pages) resident += (v & 1) * page;
  }
  return resident;
}

// ---- Run ----

void* BlobArena::Run::allocate(size_t size) {
  const size_t n = granules(size);
  if (n > kMaxRun / 2) return arena_->allocate(n);
  if (static_cast<size_t>(end_ - next_) < n) {
    release();
    const size_t want = std::min(kMaxRun, kFirstRun << std::min(reservations_, 8));
    ++reservations_;
    std::lock_guard g(arena_->mutex_);
    Taken t = arena_->take(n, want);
    next_ = t.at;
    end_ = t.at + t.size;
    dirty_ = t.dirty;
  }
  char* p = next_;
  next_ += n;
  ASAN_UNPOISON_MEMORY_REGION(p, n);
  return p;
}

void BlobArena::Run::release() noexcept {
  const size_t rest = static_cast<size_t>(end_ - next_);
  const uintptr_t at = reinterpret_cast<uintptr_t>(next_);
  if (rest > 0) arena_->freeRange(next_, rest, std::min(dirty_, pageSpan(at, at + rest)));
  next_ = end_ = nullptr;
  dirty_ = 0;
}

}  // namespace fenwox::oxel::ram
