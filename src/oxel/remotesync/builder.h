// Builder: the receiving half of a chunked transfer.
//
// Given the sender's SyncInfo (validated) and the local storage, one task
// writes the wish list (WriteWishList: one bit per position, 1 for the first
// occurrence of each key the storage lacks) while another reads the sender's
// chunk data and assembles the file in storage in file order
// (ReconstructFileFromRequestedChunks). The halves meet only through a
// bounded queue of memos, one per position, and the `done` signal: the
// wish-list half blocks when the rebuilding half is `capacity` positions
// behind (and resumes at half), which also paces the wish list and so the
// sender. The rebuild reads the chunk data and hands every position to a
// storing task, which stores and checks the arriving chunks (with helper
// tasks that store chunks ahead of it) and passes the chunks due in file
// order to an appending task (rebuild_stages.h), so reading, storing and
// appending run side by side; all these tasks end before the rebuild
// returns.
//
// The queue's capacity is the wish list's lead over the rebuild. Each time
// the lead is used up the halves meet through task wake-ups (the rebuild
// wakes the wish list, whose bits wake the sender, whose data wakes the
// rebuild), so the lead must cover that round trip: a shuffled transfer uses
// kShuffledQueueCapacity positions, not a few dozen, or on a busy machine the
// wake-up latency rather than the work sets the speed.
//
// References: a chunk found locally is referenced from the moment the wish
// list looks it up until the file holds it; a chunk whose key comes again
// later stays referenced until its last position is processed, so eviction
// can never break a rebuild half-way. The queue (its capacity in memos, each
// at most one reference on a chunk the file is about to hold anyway), the
// inverse shuffler's ring (n references), the storer's queue (128 chunks'
// bytes or references, which its helpers store from), the appender's queue
// (1,024 references) and one chunk being read bound the memory.
//
// Errors, compared by identity: ErrDisposed ("disposed") when Dispose ended a
// half; ErrUnexpectedChunk ("unexpected chunk") when received data does not
// match the key and size of its position (never a wrong file).
//
// Thread-safety: WriteWishList and ReconstructFileFromRequestedChunks run in
// two tasks, each at most once; Dispose may come from a third. Dispose waits
// until a started WriteWishList has left; a half blocked inside its own
// stream (a write of the wish list, a read of the chunk data) ends when that
// stream does, so whoever cuts a transfer closes its streams too. The owner
// keeps the Builder alive until both halves have returned.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "base/stream.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/remotesync/flush_writer.h"
#include "oxel/remotesync/handoff_queue.h"
#include "oxel/remotesync/sync_info.h"
#include "oxel/storage.h"

namespace fenwox::oxel::remotesync {

// The memo queue's capacity for a shuffled sync info (JSON, or a peer's
// assistive handler): 1,024 memos of a few dozen bytes.
inline constexpr size_t kShuffledQueueCapacity = 1024;

class Builder {
 public:
  // `capacity` is the queue's (kShuffledQueueCapacity for a shuffled sync
  // info, the chunk count for a legacy list), at least 16: the wish list
  // must be able to complete the byte of a position the rebuild waits for;
  // `info` names the temporaries. `syncinf` must have passed
  // ValidateSyncInfo. The storage must outlive the builder.
  Builder(FileStorage& storage, SyncInfo syncinf, size_t capacity, std::string info);
  // Disposes if the owner has not.
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Writes the wish list to w, flushing every byte. At most once (a second
  // call is the fault "WriteWishList called twice"); ErrDisposed after
  // Dispose; "error from shuffler.Put: <cause>" / "error from shuffler.End:
  // <cause>" around a write error or ErrDisposed.
  base::Result<void> WriteWishList(FlushWriter& w);

  // Reads the chunk data from r and returns the rebuilt file (owned by the
  // caller). Errors: ErrDisposed, ErrUnexpectedChunk, ErrUnexpectedEOF (data
  // ends before the last requested chunk), "Illegal chunk length: <n>",
  // "unsolicited chunk data" (a chunk after the last position), "wish list
  // ended after <k> of <n> positions" (the other half failed), the storage's
  // errors unchanged. On failure nothing of the file under construction is
  // kept; chunks already stored stay as cache. Returns once the last position
  // is done, without waiting for the wish list's last write: the owner then
  // cuts its stream before Dispose. The observer (if any) hears of each
  // chunk received (held: false) and each taken from storage (held: true),
  // in position order, from the rebuild's storing task; the key observer
  // (if any) likewise, with the position's entry.
  base::Result<FilePtr> ReconstructFileFromRequestedChunks(base::Reader& r, const ChunkObserver& observer = nullptr,
                                                           const ChunkKeyObserver& keys = nullptr);

  // Ends both halves (their waits return ErrDisposed) and releases every
  // reference in the queue; waits for a started WriteWishList to leave.
  // Exactly once: a second call is the fault "Builder must be disposed
  // exactly once".
  void Dispose();

 private:
  // One position of the shuffled sequence.
  struct memo {
    ChunkInfo ci;
    FilePtr file;  // a local chunk, referenced since the wish list found it
    bool requested = false;
  };

  base::Result<void> start();
  base::Result<FilePtr> reconstruct(base::Reader& r, const ChunkObserver& observer, const ChunkKeyObserver& keys);

  const base::Signal done_;
  FileStorage& storage_;
  handoffQueue<memo> memos_;
  const std::string info_;
  const SyncInfo syncinf_;

  std::mutex mutex_;
  bool disposed_ = false;  // guarded by mutex_
  bool started_ = false;   // guarded by mutex_
};

}  // namespace fenwox::oxel::remotesync
