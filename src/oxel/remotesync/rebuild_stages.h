// The two tasks behind the reading half of a rebuild (builder.h).
//
// The reading half mostly reads: it takes each position's memo, reads the
// bytes of a requested chunk from the chunk data, and hands the position to
// the chunkStorer (storing the chunk itself only while the storer is
// behind, rather than wait). The storer, in a task of its own, stores received chunks
// (the chunker's scan and the chunk's digest: most of a rebuild's work),
// checks them against their position, keeps the references of keys that
// come again, and puts every position's chunk through the inverse shuffler;
// what comes out, in file order, goes to the chunkAppender, which appends it
// to the file under construction in a third task (the file's digest). So
// reading, storing and appending run side by side, each woken for a batch of
// work rather than for each chunk.
//
// Both stages hold their input in a bounded queue: the storer at most
// kStoreQueue positions (each at most one chunk's bytes, or one reference),
// the appender kAppendQueue references. The first error of a stage ends it;
// later puts fail with that error, and what is queued is only released.
// Destroying a stage aborts it and joins its task; every reference it held
// goes. One task puts, any time; the Temporary belongs to the appender from
// its construction until finish has returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/remotesync/chunk_info.h"
#include "oxel/remotesync/chunk_reader.h"
#include "oxel/remotesync/handoff_queue.h"
#include "oxel/remotesync/sync_info.h"
#include "oxel/storage.h"

namespace fenwox::oxel::remotesync {

// Appends chunks, in the order put, to a temporary.
class chunkAppender {
 public:
  explicit chunkAppender(Temporary& t);
  ~chunkAppender();
  chunkAppender(const chunkAppender&) = delete;
  chunkAppender& operator=(const chunkAppender&) = delete;

  base::Result<void> put(FilePtr chunk);
  // Waits until everything put has been appended.
  base::Result<void> finish();

  static constexpr size_t kAppendQueue = 1024;
  static constexpr size_t kAppendBatch = 64;

 private:
  void run();
  base::Error error();

  Temporary& t_;
  handoffQueue<FilePtr> chunks_;
  std::atomic<bool> abort_{false};
  std::mutex mutex_;
  base::Error err_;  // guarded by mutex_
  base::Task task_;
};

// The storing of one received chunk, done by whichever task takes it first:
// a helper of the storer, ahead of the storer's ordered pass, or the storer
// when it reaches the position.
struct storeJob {
  chunkBytes bytes;
  std::string name;
  std::atomic<bool> taken{false};
  std::mutex mutex;
  std::condition_variable doneCv;
  bool done = false;                // guarded by mutex
  base::Result<FilePtr> result;     // set once done
};

// One position of the shuffled sequence as the reading half hands it on.
struct receivedPosition {
  ChunkInfo ci;            // the empty ChunkInfo at a placeholder
  FilePtr file;            // a local chunk, referenced since the wish list, or
                           // a received one the reading half stored and checked
  bool requested = false;  // its bytes were read from the chunk data, to be
                           // stored and checked by the storer
  bool received = false;   // its chunk came in the chunk data (stored by
                           // either task)
  chunkBytes bytes;        // the bytes to store
  size_t idx = 0;          // the position's number, in the chunk's name
  std::shared_ptr<storeJob> job;  // the storing of `bytes`, once put
};

// Stores and checks the positions, in the order put, and appends their
// chunks in file order to `t` (through a chunkAppender of its own). The
// storing of received chunks (the chunker's scan and the digest) is also
// offered to kHelpers tasks of its own, which store chunks while the
// storer's pass is still at earlier positions; the pass takes each
// position's stored chunk in order, or stores it itself if no helper took it
// yet, so nothing waits for a helper that is behind.
class chunkStorer {
 public:
  // `syncinf` and `storage` outlive the storer; `info` names the chunks'
  // temporaries ("<info> #<position>"). The observer (if any) hears of each
  // position's chunk once checked, held when it did not come in the chunk
  // data; it runs in the storer's task. So does the key observer.
  chunkStorer(FileStorage& storage, const SyncInfo& syncinf, Temporary& t, std::string info,
              ChunkObserver observer = nullptr, ChunkKeyObserver keys = nullptr);
  ~chunkStorer();
  chunkStorer(const chunkStorer&) = delete;
  chunkStorer& operator=(const chunkStorer&) = delete;

  // Queues a position; waits while the queue is full. Fails with the
  // stage's error once it stopped, or ErrDisposed when `stop` fired first.
  base::Result<void> put(receivedPosition p, std::stop_token stop);
  // Waits until every position put is stored and appended (the shuffler
  // ended, the appender finished); the first error of either.
  base::Result<void> finish();
  // Whether the stage is behind: half its queue or more is waiting. A
  // reading half then stores a chunk itself (storeChunk) rather than wait.
  bool behind() { return positions_.size() >= kStoreQueue / 2; }
  // Checks what is queued, ends the stage and returns its first error, if
  // any: what a reading half that failed itself reports instead, as it
  // concerns an earlier position.
  base::Error stop();

  static constexpr size_t kStoreQueue = 128;
  static constexpr size_t kHelpers = 2;

 private:
  void run();
  void help();
  // The stored chunk of a requested position, checked against its entry.
  base::Result<FilePtr> storedChunk(receivedPosition& p);
  base::Error error();

  FileStorage& storage_;
  const SyncInfo& syncinf_;
  Temporary& t_;
  const std::string info_;
  const ChunkObserver observer_;
  const ChunkKeyObserver keys_;
  handoffQueue<receivedPosition> positions_;
  std::atomic<bool> abort_{false};   // release what is queued, unchecked
  std::atomic<bool> stopped_{false};  // check what is queued, then end
  std::mutex mutex_;
  base::Error err_;  // guarded by mutex_
  handoffQueue<std::shared_ptr<storeJob>> jobs_;  // for the helpers
  std::vector<base::Task> helpers_;
  base::Task task_;
};

}  // namespace fenwox::oxel::remotesync
