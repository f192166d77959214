/*
 * Counts references and bytes for stored entries and decides what leaves memory when room runs
 * short. Bytes enter through storeEntry, which adds a reference to an entry already in the table
 * or asks reserveBytes for room and inserts a new one; Get takes a further reference for its
 * handle. Dropping the last reference runs release, which appends the entry to the young end of
 * the unlocked list, and reserveBytes evicts from the old end. Table, list and counters must
 * change together, so the internal steps expect mutex_ to be held.
 */
#include "oxel/ram/ram_storage.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "base/fault.h"
#include "base/html.h"
#include "oxel/errors.h"
#include "oxel/log.h"
#include "oxel/ram/handles.h"

namespace fenwox::oxel::ram {

Blob Blob::copyOf(std::span<const char> data, BlobArena::Run* run) { return copyOf(data, {}, run); }

// Joins both pieces in one allocation, taken from the arena of `run` or, when `run` is null, from
// the general heap. The memory starts uninitialised, which is fine because the two copies together
// cover all of it. Empty input allocates nothing and leaves `bytes` null.
Blob Blob::copyOf(std::span<const char> head, std::span<const char> tail, BlobArena::Run* run) {
  Blob b;
  b.size = head.size() + tail.size();
  if (b.size > 0) {
    // The control block shares the allocation, in the arena as well.
    std::shared_ptr<char[]> bytes =
        run != nullptr ? std::allocate_shared_for_overwrite<char[]>(BlobAllocator<char>(run->arena(), run), b.size)
                       : std::make_shared_for_overwrite<char[]>(b.size);
    // An empty span may carry a null pointer, which memcpy must not be given even for length 0.
    if (!head.empty()) std::memcpy(bytes.get(), head.data(), head.size());
    if (!tail.empty()) std::memcpy(bytes.get() + head.size(), tail.data(), tail.size());
    b.bytes = std::move(bytes);
  }
  return b;
}

BufferSource BufferSourceFromEnvironment() {
  // Only the exact text "heap" selects the heap; an unset variable or another value means the
  // arena.
  const char* v = std::getenv("FENWOX_OXEL_BUFFERS");
  return v != nullptr && std::string_view(v) == "heap" ? BufferSource::heap : BufferSource::arena;
}

std::shared_ptr<ramStorage> makeRamStorage(int64_t capacity, BufferSource source, size_t ingestWorkers) {
  // The marker is the largest size_t, so it must be replaced by a real count before it reaches the
  // pool.
  if (ingestWorkers == kIngestWorkersOfMachine) ingestWorkers = IngestPool::workersForThisMachine();
  // Get and the Create methods call shared_from_this, which needs a store owned by a shared_ptr
  // from the start.
  return std::make_shared<ramStorage>(ramStorage::PassKey(), capacity, source, ingestWorkers);
}

std::shared_ptr<BoundedStorage> NewRamStorage(int64_t capacity) {
  return makeRamStorage(capacity, BufferSourceFromEnvironment());
}

std::shared_ptr<BoundedStorage> NewRamStorage(int64_t capacity, BufferSource source) {
  return makeRamStorage(capacity, source);
}

namespace {
// Freed bytes an arena keeps resident for reuse: a thirty-second of the
// capacity, between 1 and 64 MiB; up to the capacity for a second, in which
// a store that was emptied and is filled again takes them back.
size_t retainLimitFor(int64_t capacity) {
  // A capacity of 1,610,612,736 gives 50,331,648 bytes (48 MiB), while a test store of 200,000
  // would give 6,250 and is raised to 1 MiB.
  return static_cast<size_t>(std::clamp<int64_t>(capacity / 32, int64_t{1} << 20, int64_t{64} << 20));
}
constexpr std::chrono::milliseconds kReleaseDelay{1000};
}  // namespace

// A negative capacity is passed to the arena as 0, since the cast to size_t would turn it into a
// huge number. bytesMax_ keeps the value as given, so reserveBytes then refuses whatever is
// stored. With the heap as source arena_ stays null.
ramStorage::ramStorage(PassKey, int64_t capacity, BufferSource source, size_t ingestWorkers)
    : arena_(source == BufferSource::arena
                 ? BlobArena::make(retainLimitFor(capacity), kReleaseDelay, static_cast<size_t>(std::max<int64_t>(capacity, 0)))
                 : nullptr),
      ingestPool_(ingestWorkers),
      bytesMax_(capacity) {}

// Runs without the mutex: the last owner is gone, so no other task can be inside the store. The
// collected blobs are destroyed when the body ends, which is before the members, arena_ among
// them.
ramStorage::~ramStorage() {
  // The bytes go back in address order, not the table's: each then joins the
  // free space before it, and the arena's extents stay few.
  std::vector<Blob> bytes;
  bytes.reserve(entries_.size());
  for (auto& [key, e] : entries_) {
    if (e.data.bytes) bytes.push_back(std::move(e.data));
  }
  // The blobs were moved out above, so clearing the table does not free them in table order.
  entries_.clear();
  std::sort(bytes.begin(), bytes.end(), [](const Blob& a, const Blob& b) { return a.bytes.get() < b.bytes.get(); });
}

// Gives null for a missing key and for an empty link, so callers can pass link fields unchecked.
// The pointer stays valid while other entries come and go, because unordered_map does not move its
// elements on rehashing; erasing the entry itself ends it.
ramEntry* ramStorage::find(const SKey& key) {
  // The zero key is the empty link: skip the look-up.
  if (key.isZero()) return nullptr;
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Takes an entry off the unlocked list in constant time by joining its neighbours. With A, B, C
// from oldest to youngest, unlinking B sets C.older to A and A.younger to C. Where a neighbour is
// absent the entry is at that end, so youngest_ or oldest_ moves instead; for a sole entry both
// become the zero key.
void ramStorage::unlink(const SKey& key, ramEntry& entry) {
  if (ramEntry* y = find(entry.younger)) {
    y->older = entry.older;
  } else if (youngest_ == key) {
    youngest_ = entry.older;
  }
  if (ramEntry* o = find(entry.older)) {
    o->younger = entry.younger;
  } else if (oldest_ == key) {
    oldest_ = entry.younger;
  }
  // Cleared links mark the entry as off the list. release relies on this: it sets `older` but
  // leaves `younger` as it finds it.
  entry.younger = kZeroKey;
  entry.older = kZeroKey;
}

// The first reference takes the entry off the list and counts its bytes as locked; later ones just
// raise the count. Going from 0 to 1 on an entry of 212 bytes adds 212 to bytesLocked_, going from
// 1 to 2 adds nothing.
void ramStorage::lock(const SKey& key, ramEntry& entry) {
  if (entry.refs == 0) {
    unlink(key, entry);
    bytesLocked_ += entry.storageSize();
  }
  ++entry.refs;
}

// The reverse of lock: when the last reference goes, the bytes stop counting as locked and the
// entry joins the list at the young end. bytesUsed_ stays the same, as the entry is still stored.
void ramStorage::release(const SKey& key, ramEntry& entry) {
  if (entry.refs == 0) base::fault("Can't release entry {} with 0 references", key);
  if (--entry.refs > 0) return;
  bytesLocked_ -= entry.storageSize();
  // A rising number rather than a clock time, so no two releases tie and checkConsistency can
  // demand strictly increasing values along the list.
  entry.releasedAt = ++releases_;
  entry.older = youngest_;
  // Null here means the list was empty, in which case the entry becomes its oldest as well as its
  // youngest.
  if (ramEntry* y = find(youngest_)) {
    y->younger = key;
  } else {
    oldest_ = key;
  }
  youngest_ = key;
}

void ramStorage::releaseKey(const SKey& key) {
  ramEntry* e = find(key);
  // A referenced entry is never evicted; a missing one means the reference
  // was not held.
  if (e == nullptr) base::fault("Can't release entry {} with 0 references", key);
  release(key, *e);
}

// Not for use where mutex_ is already held: std::mutex is not recursive.
void ramStorage::lockL(const SKey& key, ramEntry& entry) {
  std::lock_guard g(mutex_);
  lock(key, entry);
}

void ramStorage::releaseL(const SKey& key, ramEntry& entry) {
  std::lock_guard g(mutex_);
  release(key, entry);
}

// Makes room for `size` bytes by evicting from the oldest end, but does not claim it: the caller
// adds to bytesUsed_ under the same hold of the lock. On failure the evictions already made are
// not undone.
base::Result<void> ramStorage::reserveBytes(const std::string& info, int64_t size) {
  // A size above the whole capacity can never fit, so it is refused before the cache is emptied in
  // vain.
  if (bytesMax_ < size) return base::fail(ErrNotEnoughSpace);
  int64_t available = bytesMax_ - bytesUsed_;
  const bool logging = LogOxel();
  if (available < size && logging) {
    logf("[{}] Need to free {} (currently unlocked {}) more bytes of OXEL space to store object of size {}", info,
         size - available, bytesUsed_ - bytesLocked_, size);
  }
  while (available < size) {
    // A copy, because unlink changes oldest_.
    const SKey key = oldest_;
    auto it = key.isZero() ? entries_.end() : entries_.find(key);
    if (it == entries_.end()) break;
    unlink(key, it->second);
    // Take the entry out of the table first: releasing its chunks may put
    // them on the list, and they must not link to it.
    ramEntry victim = std::move(it->second);
    entries_.erase(it);
    const int64_t lockedBefore = bytesLocked_;
    // A chunk named twice in the list is released twice, matching the references it holds. Chunks
    // that reach 0 go to the young end, where this same loop may evict them after the entries
    // released earlier.
    for (const chunkRef& c : victim.chunks) releaseKey(c.key);
    const int64_t victimSize = victim.storageSize();
    // The victim had no references, so its size was not part of bytesLocked_ and only bytesUsed_
    // drops.
    bytesUsed_ -= victimSize;
    available += victimSize;
    if (logging) {
      logf("[{}]   Deleted object of size {} bytes: [{}] {}", info, victimSize, victim.info, key);
      if (bytesLocked_ != lockedBefore) logf("       -> unlocked {} bytes", lockedBefore - bytesLocked_);
    }
  }
  // Reached with too little room when the list ran empty and the rest is locked.
  if (available < size) return base::fail(ErrNotEnoughSpace);
  return base::ok();
}

void ramStorage::recycle(const SKey& key, ramEntry& existing, size_t dataLen, const std::vector<chunkRef>& chunks,
                         const std::string& info) {
  // Same key, same bytes: the size must agree, while the chunk lists of a
  // content-defined and a fixed-size cut of the same bytes differ.
  const int64_t size = chunks.empty() ? static_cast<int64_t>(dataLen) : chunks.back().nextPos;
  // nextPos is the offset at which a chunk ends, so the last one is the file size: chunks ending
  // at 131,072, 262,144 and 300,000 give 300,000. The check precedes any change to the counts.
  if (existing.fileSize() != size) {
    base::fault("[{}] Key collision: {} [{}]", info, key, existing.info);
  }
  if (LogOxel()) {
    logf("[{}] Recycling key: {} [{}] (data: {} bytes, chunks: {})", info, key, existing.info, dataLen, chunks.size());
  }
  lock(key, existing);
  // The existing entry holds its own references on its chunks.
  for (const chunkRef& c : chunks) releaseKey(c.key);
}

// On false no reference was taken. Another task may store the key before the caller returns with
// its copy; storeEntry looks it up again and recycles it then.
bool ramStorage::recycleData(const SKey& key, size_t dataLen, const std::string& info) {
  std::lock_guard g(mutex_);
  ramEntry* existing = find(key);
  if (existing == nullptr) return false;
  recycle(key, *existing, dataLen, {}, info);
  return true;
}

base::Result<void> ramStorage::storeEntry(const SKey& key, Blob data, std::vector<chunkRef> chunks, const std::string& info,
                                          bool cutFixed) {
  // Both being empty is legal: that is the empty file, which costs just the fixed overhead.
  if (data.size > 0 && !chunks.empty()) base::fault("Illegal entry");
  std::lock_guard g(mutex_);
  const bool logging = LogOxel();
  // Look-up and insertion share one hold of the lock, so two tasks storing the same key cannot
  // both insert it.
  if (ramEntry* existing = find(key)) {
    recycle(key, *existing, data.size, chunks, info);
    return base::ok();
  }
  ramEntry entry;
  entry.info = info;
  entry.data = std::move(data);
  entry.chunks = std::move(chunks);
  // A new entry starts locked and off the list, which is why its size is added to both counters
  // below.
  entry.refs = 1;
  entry.cutFixed = cutFixed && entry.data.size > 0;
  const int64_t size = entry.storageSize();
  // Evictions here cannot remove the chunks this entry names, provided the caller holds references
  // on them. On failure those references have not been touched.
  if (auto r = reserveBytes(info, size); !r) return r;
  const size_t dataLen = entry.data.size;
  const size_t numChunks = entry.chunks.size();
  entries_.emplace(key, std::move(entry));
  // Counted after the insertion, so an exception thrown by it leaves the counters right.
  bytesUsed_ += size;
  bytesLocked_ += size;
  if (logging) logf("[{}] Stored key: {} (data: {} bytes, chunks: {})", info, key, dataLen, numChunks);
  return base::ok();
}

base::Result<FilePtr> ramStorage::Get(const SKey& key) {
  ramEntry* e;
  {
    std::lock_guard g(mutex_);
    e = find(key);
    if (e == nullptr) return base::fail(ErrNotFound);
    // Taken under the same lock as the look-up; otherwise the entry could be evicted before the
    // handle is built. The reference also keeps the pointer valid for as long as the handle holds
    // it.
    lock(key, *e);
  }
  return std::make_unique<ramFile>(shared_from_this(), key, e);
}

Blob ramStorage::chunkData(const SKey& key) {
  std::lock_guard g(mutex_);
  ramEntry* e = find(key);
  if (e == nullptr) throw base::Fault(ErrNotFound.message());
  // A chunk is always stored whole: a stored chunk list names only entries
  // stored from a chunk's bytes, and the same key cannot be a chunked entry.
  if (e->isChunked()) base::fault("Illegal entry");
  return e->data;
}

UsageInfo ramStorage::GetUsageInfo() {
  std::lock_guard g(mutex_);
  return UsageInfo{bytesUsed_, bytesMax_, bytesLocked_};
}

// Asks for the whole capacity, which is free only when nothing is stored, so the loop in
// reserveBytes runs until the unlocked list is empty. If locked entries remain the request fails,
// and that result is ignored on purpose; what was evicted is the drop in bytesUsed_.
int64_t ramStorage::FreeCache() {
  std::lock_guard g(mutex_);
  const int64_t before = bytesUsed_;
  (void)reserveBytes("FreeCache", bytesMax_);
  return before - bytesUsed_;
}

TemporaryPtr ramStorage::Create(std::string info) { return std::make_unique<ramTemporary>(shared_from_this(), std::move(info)); }

TemporaryPtr ramStorage::CreateFixedChunked(std::string info) {
  return std::make_unique<ramTemporary>(shared_from_this(), std::move(info), kFixedChunkSize);
}

namespace {
std::string fileLink(const SKey& k) {
  if (k.isZero()) return k.shortHex();
  return fmt::format("<a href=\"/file/{}\">{}</a>", k, k.shortHex());
}
// Links to the named anchor of another entry on the same page; a zero key has no entry and stays
// plain text.
std::string anchorLink(const SKey& k) {
  if (k.isZero()) return k.shortHex();
  return fmt::format("<a href=\"#{}\">{}</a>", k, k.shortHex());
}
}  // namespace

// The printer is called with mutex_ held, so it must not call back into the store, and a slow one
// holds up other tasks.
void ramStorage::DumpStatistics(Printer& printer) {
  std::lock_guard g(mutex_);
  printer.Printf("<html><head><title>OXEL Statistics</title></head><body><pre>");
  printer.Printf("Bytes used: {}, locked: {}, oldest: {}, youngest: {}", bytesUsed_, bytesLocked_, oldest_.shortHex(),
                 youngest_.shortHex());
  // Descriptions may carry outside text (article names, for instance); the
  // dump is an HTML page, so they are escaped.
  for (const auto& [key, e] : entries_) {
    printer.Printf("<a name=\"{}\">  [{}] refs={} size={} [{}] {} (older) {} (younger)</a>", key, fileLink(key), e.refs,
                   e.storageSize(), base::htmlEscape(e.info), anchorLink(e.older), anchorLink(e.younger));
    // The list stores end offsets, so a length is the difference from the previous end: 262,144 -
    // 131,072 = 131,072.
    int64_t prev = 0;
    for (size_t i = 0; i < e.chunks.size(); ++i) {
      const chunkRef& c = e.chunks[i];
      printer.Printf("             chunk {:4}: {} (length {:6}, ends at {:7})", i, anchorLink(c.key), c.nextPos - prev,
                     c.nextPos);
      prev = c.nextPos;
    }
  }
  printer.Printf("</pre></body></html>");
}

// Works in three passes: recount bytes and references from the table, compare chunk counts with
// the lists naming them, then walk the unlocked list. Each pass may rely on what the earlier ones
// established.
base::Result<void> ramStorage::checkConsistency(bool quiescent) {
  std::lock_guard g(mutex_);
  int64_t used = 0;
  int64_t locked = 0;
  size_t unlocked = 0;
  std::unordered_map<SKey, int64_t, SKeyHash> listRefs;
  for (const auto& [key, e] : entries_) {
    used += e.storageSize();
    if (e.refs < 0) return base::fail(base::errorf("Entry {} has {} references", key, e.refs));
    if (e.refs > 0) {
      locked += e.storageSize();
      if (!e.younger.isZero() || !e.older.isZero()) return base::fail(base::errorf("Locked entry {} is linked", key));
    } else {
      ++unlocked;
    }
    if (e.data.size > 0 && !e.chunks.empty()) return base::fail(base::errorf("Entry {} has data and chunks", key));
    // Counts occurrences, not distinct lists: a list naming a chunk twice holds two references on
    // it.
    for (const chunkRef& c : e.chunks) ++listRefs[c.key];
  }
  if (used != bytesUsed_) return base::fail(base::errorf("bytesUsed is {}, entries sum to {}", bytesUsed_, used));
  if (locked != bytesLocked_) return base::fail(base::errorf("bytesLocked is {}, locked entries sum to {}", bytesLocked_, locked));
  if (bytesUsed_ > bytesMax_) return base::fail(base::errorf("bytesUsed {} exceeds the capacity {}", bytesUsed_, bytesMax_));
  for (const auto& [chunk, n] : listRefs) {
    ramEntry* c = find(chunk);
    if (c == nullptr) return base::fail(base::errorf("Chunk {} of a stored list is missing", chunk));
    // Handles and temporaries may hold references beyond those of the lists, so the count may
    // normally be higher, but never lower.
    if (c->refs < n || (quiescent && c->refs != n)) {
      return base::fail(base::errorf("Chunk {} has {} references, lists hold {}", chunk, c->refs, n));
    }
  }
  if (quiescent) {
    for (const auto& [key, e] : entries_) {
      if (e.refs > 0 && !listRefs.contains(key)) return base::fail(base::errorf("Entry {} keeps {} references", key, e.refs));
    }
  }
  // Walk the list from the oldest end, checking the back links.
  size_t walked = 0;
  SKey prev = kZeroKey;
  for (SKey k = oldest_; !k.isZero();) {
    ramEntry* e = find(k);
    if (e == nullptr) return base::fail(base::errorf("List names missing entry {}", k));
    if (e->refs != 0) return base::fail(base::errorf("Listed entry {} has {} references", k, e->refs));
    if (e->older != prev) return base::fail(base::errorf("Entry {} links back to {}, not {}", k, e->older, prev));
    // prev was found one step earlier under this same lock, so the look-up cannot give null.
    if (!prev.isZero() && find(prev)->releasedAt >= e->releasedAt) {
      return base::fail(base::errorf("Entry {} was released before the older {}", k, prev));
    }
    // More steps than unlocked entries means some entry was visited twice; without this a cycle
    // would never end.
    if (++walked > unlocked) return base::fail(base::Error::make("The unlocked list has a cycle"));
    prev = k;
    k = e->younger;
  }
  // Also covers the empty list, where prev is still the zero key and youngest_ must be too.
  if (prev != youngest_) return base::fail(base::errorf("The list ends at {}, youngest is {}", prev, youngest_));
  if (walked != unlocked) return base::fail(base::errorf("The list holds {} entries, {} are unlocked", walked, unlocked));
  return base::ok();
}

std::vector<SKey> ramStorage::unlockedKeys() {
  std::lock_guard g(mutex_);
  std::vector<SKey> keys;
  // The size bound ends the walk even if the links form a cycle.
  for (SKey k = oldest_; !k.isZero() && keys.size() <= entries_.size();) {
    ramEntry* e = find(k);
    if (e == nullptr) break;
    keys.push_back(k);
    k = e->younger;
  }
  return keys;
}

std::optional<int64_t> ramStorage::refsOf(const SKey& key) {
  std::lock_guard g(mutex_);
  ramEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  return e->refs;
}

size_t ramStorage::numEntries() {
  std::lock_guard g(mutex_);
  return entries_.size();
}

}  // namespace fenwox::oxel::ram
