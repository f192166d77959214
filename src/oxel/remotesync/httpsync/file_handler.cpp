/*
 * Serves one file in chunks over HTTP: a GET returns its sync info, and a POST carries the wish
 * list in its body and gets the wanted chunks as the answer. Chunks not stored yet are waited for,
 * so a file can be served while it is still arriving. Each request copies the shared settings
 * under the mutex and then works without it. Disposing the handler turns later requests into 404
 * and ends the waits of running ones.
 */
#include "oxel/remotesync/httpsync/file_handler.h"

#include <chrono>
#include <deque>

#include "base/stream.h"
#include "net/reply.h"
#include "oxel/errors.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/remotesync/errors.h"
#include "oxel/remotesync/flush_writer.h"
#include "oxel/remotesync/sync_info_json.h"

namespace fenwox::oxel::remotesync::httpsync {

namespace {

class syncInfoChunks final : public Chunks {
 public:
  syncInfoChunks(std::vector<ChunkInfo> chunks, std::shared_ptr<FileStorage> storage, std::vector<base::Signal> stop,
                 ChunkGate gate)
      : chunks_(chunks.begin(), chunks.end()), storage_(std::move(storage)), gate_(std::move(gate)) {
    // Whichever stop signal fires first also fires done_, so NextChunk has a single signal to test
    // and wait on.
    for (const auto& s : stop) hooks_.push_back(s.onFire([done = done_] { done.fire(); }));
  }

  void Dispose() override { done_.fire(); }

  // The entry leaves the list before it is looked up, so a failed call does not offer it again.
  // Each pass of the loop asks the gate anew, and the loop ends with a chunk, a refusal, a storage
  // error or a stop.
  base::Result<FilePtr> NextChunk() override {
    if (chunks_.empty()) return base::fail(base::ErrEOF);
    ChunkInfo ci = chunks_.front();
    chunks_.pop_front();
    for (;;) {
      if (done_.fired()) return base::fail(ErrDisposed);
      ChunkAdmission a = gate_ ? gate_(ci) : ChunkAdmission::serve;
      if (a == ChunkAdmission::refuse) return base::fail(base::errorf("chunk {} is not served here", ci.Key));
      // An admission that is neither serve nor refuse is treated like a missing chunk: wait, then
      // ask the gate again.
      auto f = a == ChunkAdmission::serve ? storage_->Get(ci.Key) : base::Result<FilePtr>(base::fail(ErrNotFound));
      if (f) {
        // The entry's size bounds what goes out: a key of a larger file named
        // as a chunk must not bring that file's bytes.
        if ((*f)->Size() != ci.Size) {
          // Read before Dispose gives up the reference, because the message still needs it.
          int64_t size = (*f)->Size();
          (*f)->Dispose();
          return base::fail(base::errorf("chunk {} has {} bytes, not {}", ci.Key, size, ci.Size));
        }
        return f;
      }
      if (!f.error().is(ErrNotFound)) return base::fail(f.error());
      // Not stored yet: the serving side may still be receiving it.
      if (done_.waitFor(kChunkPollInterval)) return base::fail(ErrDisposed);
    }
  }

 private:
  std::deque<ChunkInfo> chunks_;
  std::shared_ptr<FileStorage> storage_;
  ChunkGate gate_;
  base::Signal done_;
  // Declared last and so destroyed first, while done_ still exists.
  std::vector<base::StopHook> hooks_;
};

}  // namespace

ChunksPtr NewSyncInfoChunks(std::vector<ChunkInfo> chunks, std::shared_ptr<FileStorage> storage,
                            std::vector<base::Signal> stop, ChunkGate gate) {
  return std::make_unique<syncInfoChunks>(std::move(chunks), std::move(storage), std::move(stop), std::move(gate));
}

// Requests share the sync info as const, so they read it without the lock. The printer is kept by
// address and must outlive the handler and its requests.
FileHandler::FileHandler(SyncInfo syncinfo, std::shared_ptr<FileStorage> storage, Printer& log)
    : syncinfo_(std::make_shared<const SyncInfo>(std::move(syncinfo))), storage_(std::move(storage)), log_(&log) {}

FileHandler& FileHandler::WithPrinter(Printer& log) {
  std::lock_guard lock(m_);
  log_ = &log;
  return *this;
}

// Takes effect for transfers that start later; a running one keeps the observer it copied.
FileHandler& FileHandler::WithChunkObserver(ChunkObserver observer) {
  std::lock_guard lock(m_);
  observer_ = std::move(observer);
  return *this;
}

FileHandler& FileHandler::WithChunkGate(ChunkGate gate) {
  std::lock_guard lock(m_);
  gate_ = std::move(gate);
  return *this;
}

// The move leaves syncinfo_ null, which is what ServeHTTP tests. If this was the last reference,
// the sync info is freed only when `taken` goes, outside the lock; the signal also fires outside
// it, so hooks don't run under m_.
void FileHandler::Dispose() {
  std::shared_ptr<const SyncInfo> taken;
  {
    std::lock_guard lock(m_);
    taken = std::move(syncinfo_);
  }
  disposed_.fire();
}

void FileHandler::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  std::shared_ptr<const SyncInfo> s;
  {
    std::lock_guard lock(m_);
    // This copy keeps the sync info alive for the whole request, even if Dispose comes meanwhile.
    s = syncinfo_;
  }
  if (!s) {
    net::notFound(w);
    return;
  }
  if (r.method == "GET") {
    if (auto res = WriteSyncInfoDocument(w, *s); !res) {
      std::lock_guard lock(m_);
      log_->Printf("Error serving SyncInfo: R{}", res.error());
    }
    return;
  }
  if (r.method != "POST") {
    net::writeError(w, "Method Not Allowed", 405);
    return;
  }
  if (r.header.get("Connection") != "close") {
    net::writeError(w, "Connection: close required", 400);
    return;
  }
  serveChunks(w, r, *s);
}

void FileHandler::serveChunks(net::ResponseWriter& w, net::Request& r, const SyncInfo& s) {
  Printer* log;
  ChunkObserver observer;
  ChunkGate gate;
  {
    std::lock_guard lock(m_);
    log = log_;
    observer = observer_;
    gate = gate_;
  }
  // The source ends its waits when the handler is disposed or the client goes away.
  ChunksPtr source = NewSyncInfoChunks(s.Chunks, storage_, {disposed_, r.context.done()}, std::move(gate));
  // The status goes out before any wish-list bit is read, so the client can start at once. From
  // here on an error can only be logged.
  w.writeHeader(200);
  (void)w.flush();
  log->Printf("Calling WriteChunkData");
  auto start = std::chrono::steady_clock::now();
  int64_t skipped = 0;
  int64_t transferred = 0;
  base::BufferedReader wishList(*r.body, 4096);
  SimpleFlushWriter out(w, w);
  auto res = WriteChunkData(*source, 0, wishList, s.Perm, out, [&](int64_t toTransfer, int64_t sent) {
    // The count starts at 0 and drops by each unwanted chunk: skipping 3 and then 5 bytes gives
    // -8, hence 8 skipped.
    skipped = -toTransfer;
    transferred = sent;
  }, observer);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // The factor is 1/1024: 2097152 bytes in 2 seconds give 1024 KBytes per second. A measured time
  // of zero gives rate 0 instead of a division by zero.
  double rate = took.count() > 0 ? static_cast<double>(transferred) / took.count() * 0.0009765625 : 0.0;
  log->Printf("WriteChunkData took {:.6f}s. KBytes transferred: {} ({:.2f}/s) skipped: {}", took.count(),
              transferred / 1024, rate, skipped / 1024);
  if (!res) log->Printf("Error in WriteChunkData: {}", res.error());
  source->Dispose();
}

}  // namespace fenwox::oxel::remotesync::httpsync
