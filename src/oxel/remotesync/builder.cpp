#include "oxel/remotesync/builder.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/fault.h"
#include "base/scope_guard.h"
#include "oxel/remotesync/bits.h"
#include "oxel/remotesync/chunk_reader.h"
#include "oxel/remotesync/errors.h"
#include "oxel/remotesync/rebuild_stages.h"
#include "oxel/remotesync/shuffle/shuffler.h"
#include "oxel/remotesync/trace.h"

namespace fenwox::oxel::remotesync {

namespace {

// The rebuilding half may wait for the data of position k while the wish list
// still has to produce up to 7 more positions before k's byte can travel. A
// blocked wish list resumes only once the queue is down to half its capacity
// (handoff_queue.h), so half the capacity must hold those 7: with fewer than
// 16 places the two halves could wait on each other.
constexpr size_t kMinQueueCapacity = 16;

// The chunk data's buffer: a chunk's bytes beyond what it holds are read
// straight into the chunk's own buffer.
constexpr size_t kChunkReadBuffer = 4096;

}  // namespace

Builder::Builder(FileStorage& storage, SyncInfo syncinf, size_t capacity, std::string info)
    : storage_(storage), memos_(std::max(capacity, kMinQueueCapacity)), info_(std::move(info)), syncinf_(std::move(syncinf)) {}

Builder::~Builder() {
  bool disposed;
  {
    std::lock_guard lock(mutex_);
    disposed = disposed_;
  }
  if (!disposed) Dispose();
}

base::Result<void> Builder::start() {
  std::lock_guard lock(mutex_);
  if (disposed_) return base::fail(ErrDisposed);
  if (started_) base::fault("WriteWishList called twice");
  started_ = true;
  return base::ok();
}

base::Result<void> Builder::WriteWishList(FlushWriter& w) {
  if (auto s = start(); !s) return s;
  tracef("Receiver: Begin WriteWishList");
  // Every way out ends the queue: the rebuilding half then knows how many
  // positions there were.
  auto closeQueue = base::ScopeGuard([&] {
    tracef("Receiver: End WriteWishList");
    memos_.close();
  });
  std::unordered_set<SKey, SKeyHash> seen;
  seen.reserve(syncinf_.Chunks.size());
  bitWriter bits(w);
  auto shuffler = shuffle::NewStreamShuffler<ChunkInfo>(
      syncinf_.Perm, EmptyChunkInfo, [&](std::optional<ChunkInfo> pos) -> base::Result<void> {
        memo m{*pos, nullptr, false};
        if (m.ci.Key != EmptyChunkKey && seen.insert(m.ci.Key).second) {
          auto local = storage_.Get(m.ci.Key);
          if (local) {
            m.file = std::move(*local);
          } else {
            m.requested = true;
          }
        }
        bool requested = m.requested;
        // A raised done is seen here even when the queue has room.
        if (done_.fired()) return base::fail(ErrDisposed);
        if (memos_.push(m, done_.token()) != handoffQueue<memo>::Status::ok) return base::fail(ErrDisposed);
        auto b = bits.WriteBit(requested);
        // A wish list cut because the transfer was disposed ends as disposed.
        if (!b && done_.fired()) return base::fail(ErrDisposed);
        return b;
      });
  for (const auto& c : syncinf_.Chunks) {
    if (auto r = shuffler.Put(c); !r) return base::fail(base::wrap("error from shuffler.Put: {}", r.error()));
  }
  if (auto r = shuffler.End(); !r) return base::fail(base::wrap("error from shuffler.End: {}", r.error()));
  auto f = bits.Flush();
  if (!f && done_.fired()) return base::fail(ErrDisposed);
  return f;
}

base::Result<FilePtr> Builder::ReconstructFileFromRequestedChunks(base::Reader& r, const ChunkObserver& observer,
                                                                  const ChunkKeyObserver& keys) {
  tracef("Receiver: Begin ReconstructFileFromRequestedChunks");
  auto traceEnd = base::ScopeGuard([] { tracef("Receiver: End ReconstructFileFromRequestedChunks"); });
  auto file = reconstruct(r, observer, keys);
  // Once disposed, whatever a half ran into (a stream cut by the other
  // side's end) is the disposal.
  if (!file && done_.fired()) return base::fail(ErrDisposed);
  return file;
}

base::Result<FilePtr> Builder::reconstruct(base::Reader& r, const ChunkObserver& observer, const ChunkKeyObserver& keys) {
  TemporaryPtr tmp = storage_.Create(info_);
  auto disposeTmp = base::ScopeGuard([&] { tmp->Dispose(); });
  base::BufferedReader in(r, kChunkReadBuffer);
  // Stores and appends in tasks of its own (rebuild_stages.h); declared
  // after tmp: ends before tmp is disposed.
  chunkStorer store(storage_, syncinf_, *tmp, info_, observer, keys);
  // A failure here comes after every position handed on: one the storer
  // found first is the transfer's error.
  auto failed = [&](base::Error e) -> base::Result<FilePtr> {
    if (auto earlier = store.stop()) return base::fail(earlier);
    return base::fail(std::move(e));
  };

  const size_t positions = syncinf_.Chunks.size() + syncinf_.Perm.size() - 1;
  for (size_t idx = 0;; ++idx) {
    if (done_.fired()) return base::fail(ErrDisposed);
    bool stopped = false;
    // After the last position nothing more is awaited from the wish list: its
    // final flush may still wait on a peer that has sent everything and stopped
    // reading, and only this half's return lets the owner cut that stream.
    std::optional<memo> next;
    if (idx < positions) next = memos_.pop(done_.token(), &stopped);
    if (stopped) return base::fail(ErrDisposed);
    const bool last = !next;  // every position seen, or the queue closed early
    if (last && idx < positions) {
      return failed(base::errorf("wish list ended after {} of {} positions", idx, positions));
    }
    receivedPosition p;
    if (!last) p = receivedPosition{next->ci, std::move(next->file), next->requested, next->requested, {}, idx, nullptr};
    if (last || (p.requested && p.ci != EmptyChunkInfo)) {
      auto got = readChunkBytes(in);
      if (!got) {
        if (got.error().is(base::ErrEOF)) {
          if (last) break;  // complete
          return failed(base::ErrUnexpectedEOF);
        }
        return failed(got.error());
      }
      if (last) return failed(base::Error::make("unsolicited chunk data"));
      // A wrong size is refused at once; a wrong key once the bytes are stored.
      if (static_cast<int64_t>(got->size) != p.ci.Size) return failed(ErrUnexpectedChunk);
      if (store.behind()) {
        // Storing is the bulk of the work: while the storer is behind, this
        // task takes a share of it instead of waiting for room.
        auto stored = storeChunk(storage_, got->view(), fmt::format("{} #{}", info_, idx));
        if (!stored) return failed(stored.error());
        if ((*stored)->Key() != p.ci.Key || (*stored)->Size() != p.ci.Size) return failed(ErrUnexpectedChunk);
        p.file = std::move(*stored);
        p.requested = false;
      } else {
        p.bytes = std::move(*got);
      }
    }
    if (auto s = store.put(std::move(p), done_.token()); !s) return base::fail(s.error());
  }
  if (auto f = store.finish(); !f) return base::fail(f.error());
  if (auto c = tmp->Close(); !c) return base::fail(c.error());
  return tmp->File();
}

void Builder::Dispose() {
  bool started;
  {
    std::lock_guard lock(mutex_);
    if (disposed_) base::fault("Builder must be disposed exactly once");
    disposed_ = true;
    started = started_;
  }
  done_.fire();
  // Takes what is queued (each memo's reference goes with it) until the
  // wish-list half, noticing done at its next position, closes the queue.
  if (started) {
    while (memos_.pop()) {
    }
  }
}

}  // namespace fenwox::oxel::remotesync
