// The two halves of a temporary's hashing that run beside its writer, on
// the store's IngestPool (ingest_pool.h):
//
//   chunkKeyBatch   the keys of the chunks one Write cut, in parallel: each
//                   chunk is hashed by whichever task claims it first, the
//                   writer included, which takes the keys in order;
//   fileKeyStrand   the file key: the stored chunks' bytes, in order, fed to
//                   the temporary's running SHA-256 by one task at a time,
//                   while the writer goes on with the next Write.
//
// Both only read bytes: a batch the writer's spans (valid until the writer
// has called settle), a strand the stored chunks' shared blobs. Neither
// holds the store. A failure of the hashing (a fault) is kept and thrown in
// the writer.
//
// Thread-safety: each belongs to one writer (the temporary's task); its
// jobs run on the pool's workers; one mutex each guards the shared state.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/sha256.h"
#include "oxel/key.h"
#include "oxel/ram/entry.h"
#include "oxel/ram/ingest_pool.h"

namespace fenwox::oxel::ram {

class chunkKeyBatch : public std::enable_shared_from_this<chunkKeyBatch> {
 public:
  // A chunk's bytes: `head` (what an earlier Write left over) then `tail`.
  struct item {
    std::span<const char> head;
    std::span<const char> tail;
    size_t size() const { return head.size() + tail.size(); }
  };

  // A batch of at most `capacity` items, hashed with the help of `pool`.
  chunkKeyBatch(size_t capacity, IngestPool& pool);
  chunkKeyBatch(const chunkKeyBatch&) = delete;
  chunkKeyBatch& operator=(const chunkKeyBatch&) = delete;

  // Wakes a helper before the first chunk is cut, so that the wake-up
  // overlaps the scan; it waits for chunks until close.
  void begin();
  // Adds a chunk, which the pool's workers may begin at once (the writer
  // goes on scanning meanwhile). Its bytes must stay until settle.
  void publish(item c);
  // No more chunks come: helpers that find none left end.
  void close();
  size_t size();
  item at(size_t i);
  // The key of item i, published; hashed here when no task has claimed it
  // yet, else awaited. Throws what its hashing threw.
  SKey key(size_t i);
  // Claims every item not begun and waits for those being hashed: after it,
  // no task reads the items' bytes. Idempotent; every writer calls it on
  // every way out.
  void settle();

 private:
  enum class state : unsigned char { waiting, hashing, done };
  // Claims and hashes the next item; false when none is waiting (a helper
  // then counts itself out, under the same lock).
  bool hashNext(bool helper);
  void offerHelper();

  IngestPool& pool_;
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<item> items_;      // guarded by mutex_; reserved, so never moved
  std::vector<SKey> keys_;       // guarded by mutex_
  std::vector<state> states_;    // guarded by mutex_
  // The items not claimed are [next_, back_); guarded by mutex_.
  size_t next_ = 0;
  size_t back_ = 0;
  size_t hashing_ = 0;           // items being hashed; guarded by mutex_
  size_t helpers_ = 0;           // workers' jobs offered and not ended; guarded by mutex_
  size_t waiters_ = 0;           // tasks waiting on changed_; guarded by mutex_
  // Helpers waiting for the writer's chunks, on chunksCame_; guarded by mutex_.
  std::condition_variable chunksCame_;
  size_t idleHelpers_ = 0;
  bool closed_ = false;          // guarded by mutex_
  std::exception_ptr failure_;   // guarded by mutex_
};

class fileKeyStrand : public std::enable_shared_from_this<fileKeyStrand> {
 public:
  // Feeds `hash`, which the owner keeps until abandon or drained returned.
  fileKeyStrand(base::Sha256& hash, IngestPool& pool) : hash_(&hash), pool_(pool) {}
  fileKeyStrand(const fileKeyStrand&) = delete;
  fileKeyStrand& operator=(const fileKeyStrand&) = delete;

  // Queues the bytes of `chunk` after its first `skip` (hashed already).
  void push(Blob chunk, size_t skip);
  // Returns once at most `limit` bytes wait, hashing them here when no task
  // is at it; with 0, once every byte pushed is in the hash. Throws what the
  // hashing threw.
  void drainedTo(size_t limit);
  // Drops what waits and waits for a task at it: after it, the hash is no
  // longer touched.
  void abandon();

 private:
  struct piece {
    Blob bytes;
    size_t skip;
  };
  // Hashes what waits unless a task is at it already.
  void drain();

  std::mutex mutex_;
  std::condition_variable changed_;
  base::Sha256* hash_;                // null once abandoned; guarded by mutex_
  IngestPool& pool_;
  std::deque<piece> queue_;           // guarded by mutex_
  size_t queuedBytes_ = 0;            // guarded by mutex_
  bool draining_ = false;             // guarded by mutex_
  bool offered_ = false;              // a job is queued and has not begun; guarded by mutex_
  size_t waiters_ = 0;                // tasks waiting on changed_; guarded by mutex_
  std::exception_ptr failure_;        // guarded by mutex_
};

}  // namespace fenwox::oxel::ram
