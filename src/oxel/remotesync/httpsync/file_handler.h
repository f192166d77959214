// FileHandler: serves a chunk list and its chunks over HTTP to a peer that
// fetches the file with SyncFrom (sync_from.h).
//
// GET answers the chunk list as one JSON document. POST takes the peer's
// wish list as the request body and answers the wanted chunks as chunk data
// while the wish list is still arriving (full duplex; the request must say
// "Connection: close", since the exchange uses the connection for itself).
// Chunks are served in the order of the chunk list and each is waited for
// until it is in storage: a seller serves the chunks it is itself still
// receiving. That wait looks into storage every 100 ms (the storage tells
// nobody of new entries) and ends when the handler is disposed, the request's
// client goes away, or the answer ends.
//
// A chunk is served only as its list entry has it: a stored file of another
// size than the entry's is not sent (the answer ends there), so a list that
// names a whole file's key as a chunk gets none of its bytes. The owner may
// narrow further what is served with a gate (WithChunkGate): the work
// receiver serves only chunks its own transfer brought.
//
// Owned by whoever created it (the work receiver); Dispose drops the list
// and stops every POST that waits for a chunk; later requests get 404.
// Thread-safety: ServeHTTP may run on many tasks at once, each POST with a
// chunk source of its own; Dispose may come from any task.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/signal.h"
#include "net/handler.h"
#include "oxel/printer.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/remotesync/chunks.h"
#include "oxel/remotesync/sync_info.h"
#include "oxel/storage.h"

namespace fenwox::oxel::remotesync::httpsync {

// How long a chunk source waits before it looks into storage again.
inline constexpr std::chrono::milliseconds kChunkPollInterval{100};

// What a gate says of a chunk of the list: serve it once it is in storage,
// wait (it may still come; asked again at the next look), or refuse it (the
// answer ends there).
enum class ChunkAdmission { serve, wait, refuse };
// Called from the serving tasks, so it must be thread-safe and cheap.
using ChunkGate = std::function<ChunkAdmission(const ChunkInfo&)>;

class FileHandler {
 public:
  // Serves `syncinfo` (its Perm orders POST answers) from `storage`; log
  // lines go to `log`, which must outlive the handler.
  FileHandler(SyncInfo syncinfo, std::shared_ptr<FileStorage> storage, Printer& log);
  ~FileHandler() { Dispose(); }
  FileHandler(const FileHandler&) = delete;
  FileHandler& operator=(const FileHandler&) = delete;

  void ServeHTTP(net::ResponseWriter& w, net::Request& r);
  // Replaces the printer (which must outlive the handler).
  FileHandler& WithPrinter(Printer& log);
  // Tells `observer` of every chunk a later POST sends or skips (WriteChunkData).
  FileHandler& WithChunkObserver(ChunkObserver observer);
  // Serves, from now on, only the chunks `gate` lets through.
  FileHandler& WithChunkGate(ChunkGate gate);
  // Drops the list and ends the waits of running POSTs. Idempotent.
  void Dispose();

 private:
  void serveChunks(net::ResponseWriter& w, net::Request& r, const SyncInfo& s);

  std::mutex m_;
  std::shared_ptr<const SyncInfo> syncinfo_;  // GUARDED_BY(m_); null after Dispose
  std::shared_ptr<FileStorage> storage_;
  Printer* log_;            // GUARDED_BY(m_)
  ChunkObserver observer_;  // GUARDED_BY(m_)
  ChunkGate gate_;          // GUARDED_BY(m_); none: every listed chunk
  base::Signal disposed_;   // fired by Dispose
};

// A source of the chunks of `chunks` in order, each waited for until it is
// in `storage` (and, with a gate, let through); the wait ends with
// "disposed" once `stop` fires or the source is disposed. A stored chunk of
// another size than its entry's fails "chunk <key> has <n> bytes, not
// <size>", a refused one "chunk <key> is not served here".
ChunksPtr NewSyncInfoChunks(std::vector<ChunkInfo> chunks, std::shared_ptr<FileStorage> storage,
                            std::vector<base::Signal> stop, ChunkGate gate = nullptr);

}  // namespace fenwox::oxel::remotesync::httpsync
