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
  // Drops the list and ends the waits of running POSTs. Idempotent.
  void Dispose();

 private:
  void serveChunks(net::ResponseWriter& w, net::Request& r, const SyncInfo& s);

  std::mutex m_;
  std::shared_ptr<const SyncInfo> syncinfo_;  // GUARDED_BY(m_); null after Dispose
  std::shared_ptr<FileStorage> storage_;
  Printer* log_;            // GUARDED_BY(m_)
  ChunkObserver observer_;  // GUARDED_BY(m_)
  base::Signal disposed_;   // fired by Dispose
};

// A source of the chunks of `chunks` in order, each waited for until it is
// in `storage`; the wait ends with "disposed" once `stop` fires or the
// source is disposed.
ChunksPtr NewSyncInfoChunks(std::vector<ChunkInfo> chunks, std::shared_ptr<FileStorage> storage,
                            std::vector<base::Signal> stop);

}  // namespace fenwox::oxel::remotesync::httpsync
