// ramStorage: the in-memory store behind NewRamStorage (storage.h). Internal
// to src/oxel/ram: its handles and tests use the entry table directly.
//
// One table of entries keyed by SKey, each with a reference count. An entry
// with references is locked and never evicted. An entry without references
// is unlocked: it stays retrievable as cache, on a doubly linked list in
// release order (oldest first), until room is needed for a new entry; then
// the oldest go first. The list is threaded through the entries by key, so
// there are no separate list nodes and no scans. The stored bytes live in the
// store's own BlobArena (blob_arena.h), or on the general heap.
//
// Thread-safety: every operation may be called from any task; one mutex
// serialises them. Handles (files, iterators, readers, temporaries) keep no
// lock between calls and share ownership of the store, which therefore lives
// until its last handle is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "oxel/key.h"
#include "oxel/ram/entry.h"
#include "oxel/ram/ingest_pool.h"
#include "oxel/ram/storage.h"
#include "oxel/storage.h"

namespace fenwox::oxel::ram {

class ramStorage;

// The size of a store's ingest pool: one worker fewer than the cores.
inline constexpr size_t kIngestWorkersOfMachine = static_cast<size_t>(-1);

// A new, empty store, as NewRamStorage makes it, with the store's own
// interface (for the handles and the tests' diagnostics); `ingestWorkers`
// sets the size of its ingest pool (tests use both ways on any machine).
std::shared_ptr<ramStorage> makeRamStorage(int64_t capacity, BufferSource source = BufferSourceFromEnvironment(),
                                           size_t ingestWorkers = kIngestWorkersOfMachine);

class ramStorage final : public BoundedStorage, public std::enable_shared_from_this<ramStorage> {
  // Only makeRamStorage makes stores: handles share ownership of their store.
  struct PassKey {
    explicit PassKey() = default;
  };
  friend std::shared_ptr<ramStorage> makeRamStorage(int64_t capacity, BufferSource source, size_t ingestWorkers);

 public:
  ramStorage(PassKey, int64_t capacity, BufferSource source, size_t ingestWorkers);
  ~ramStorage() override;
  ramStorage(const ramStorage&) = delete;
  ramStorage& operator=(const ramStorage&) = delete;

  TemporaryPtr Create(std::string info) override;
  TemporaryPtr CreateFixedChunked(std::string info) override;
  // The HTML dump, entirely under the lock.
  void DumpStatistics(Printer& printer) override;
  // Evicts every unlocked entry (and chunks unlocked along the way).
  int64_t FreeCache() override;
  base::Result<FilePtr> Get(const SKey& key) override;
  UsageInfo GetUsageInfo() override;

  // Stores an entry with one reference for the caller, or takes a reference
  // on the existing entry of the same key (giving back the references the
  // caller gathered on `chunks`). ErrNotEnoughSpace leaves the caller's chunk
  // references with the caller. Faults "Illegal entry" (data and chunks) and
  // "[info] Key collision: ..." (an existing entry of another file size).
  // `cutFixed` marks bytes cut at a fixed size (ramEntry::cutFixed).
  base::Result<void> storeEntry(const SKey& key, Blob data, std::vector<chunkRef> chunks, const std::string& info,
                                bool cutFixed = false);
  // What storeEntry does for bytes stored whole whose key is stored already,
  // before the caller copies them: true if it took the reference; false if
  // the key is not stored (the caller then stores a copy).
  bool recycleData(const SKey& key, size_t dataLen, const std::string& info);

  // Diagnostics for tests; each walks the whole table.
  // Checks every invariant of the accounting and the unlocked list (in
  // release order); the error names the first one broken. `quiescent`: no
  // handle is outstanding, so each count must equal the references held by
  // stored chunk lists.
  base::Result<void> checkConsistency(bool quiescent = false);
  // The unlocked entries from oldest to youngest.
  std::vector<SKey> unlockedKeys();
  // The reference count of the entry, if the key is stored.
  std::optional<int64_t> refsOf(const SKey& key);
  // The number of entries.
  size_t numEntries();
  // The arena of the stored bytes; null when they come from the general heap.
  const std::shared_ptr<BlobArena>& arena() const { return arena_; }
  // The workers that hash beside the temporaries' writers.
  IngestPool& ingestPool() { return ingestPool_; }

 private:
  friend class ramFile;
  friend class ramChunksIter;
  friend class ramChunkReader;
  friend class ramTemporary;

  using Table = std::unordered_map<SKey, ramEntry, SKeyHash>;

  // With mutex_ held.
  ramEntry* find(const SKey& key);
  void lock(const SKey& key, ramEntry& entry);
  void release(const SKey& key, ramEntry& entry);
  void releaseKey(const SKey& key);
  void unlink(const SKey& key, ramEntry& entry);
  base::Result<void> reserveBytes(const std::string& info, int64_t size);
  // storeEntry for a key stored already: the collision check, the log line,
  // the caller's reference, and the caller's chunk references given back.
  void recycle(const SKey& key, ramEntry& existing, size_t dataLen, const std::vector<chunkRef>& chunks,
               const std::string& info);

  // lock/release with taking and freeing the lock.
  void lockL(const SKey& key, ramEntry& entry);
  void releaseL(const SKey& key, ramEntry& entry);

  // The bytes of a stored chunk (an entry stored whole), for chunk readers.
  // A missing chunk is a fault (its holder keeps it referenced).
  Blob chunkData(const SKey& key);

  // Set at creation, never changed; the arena has a lock of its own.
  const std::shared_ptr<BlobArena> arena_;
  // Its jobs hold no part of the store; it has a lock of its own.
  IngestPool ingestPool_;
  std::mutex mutex_;
  Table entries_;
  int64_t bytesUsed_ = 0;
  const int64_t bytesMax_;
  int64_t bytesLocked_ = 0;
  SKey youngest_;
  SKey oldest_;
  uint64_t releases_ = 0;  // counts entries becoming unlocked
};

}  // namespace fenwox::oxel::ram
