#include "oxel/remotesync/builder.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/fault.h"
#include "base/scope_guard.h"
#include "base/task.h"
#include "oxel/remotesync/bits.h"
#include "oxel/remotesync/chunk_reader.h"
#include "oxel/remotesync/errors.h"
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

// The largest chunk and the longest length before it.
constexpr size_t kChunkReadBuffer = static_cast<size_t>(kChunkSizeLimit) + 16;

// Appends a stored chunk to the file under construction: by reference where
// it ends at a boundary of the content, as it does when the sender's chunker
// cut it (see Temporary::AppendFile).
base::Result<void> appendChunk(Temporary& t, File& chunk) {
  if (auto a = t.AppendFile(chunk); !a) return base::fail(a.error());
  return base::ok();
}

// Appends the chunks, in the order given, to the file under construction in
// a task of its own, so that storing what arrives and appending what is due
// run side by side. A bounded queue of chunk references joins the two; the
// appender is woken for a batch of them, not for each (only throughput
// matters here, and finish closes the queue). The first append error ends
// the appending and is reported by put and finish.
class appender {
 public:
  explicit appender(Temporary& t) : t_(t), chunks_(kAppendQueue, kAppendQueue / 4) {
    task_ = base::spawn("rebuild appender", [this] { run(); });
  }
  ~appender() {
    abort_.store(true);
    chunks_.close();
    task_.join();
  }

  base::Result<void> put(FilePtr chunk) {
    if (chunks_.push(chunk) != handoffQueue<FilePtr>::Status::ok) {
      base::Error e = error();
      return base::fail(e ? e : base::Error::make("appending stopped"));
    }
    return base::ok();
  }
  // Waits until everything put has been appended.
  base::Result<void> finish() {
    chunks_.close();
    task_.join();
    if (auto e = error()) return base::fail(e);
    return base::ok();
  }

 private:
  static constexpr size_t kAppendQueue = 64;

  void run() {
    while (auto chunk = chunks_.pop()) {
      if (!abort_.load() && !error()) {
        tracef("Receiver: appendChunk(total:{}, {})", (*chunk)->Size(), (*chunk)->Key());
        if (auto a = appendChunk(t_, **chunk); !a) {
          std::lock_guard lock(mutex_);
          err_ = a.error();
          chunks_.close();  // later puts fail; what is queued is only released
        }
      }
      (*chunk)->Dispose();
    }
  }
  // The first append error, or none.
  base::Error error() {
    std::lock_guard lock(mutex_);
    return err_;
  }

  Temporary& t_;
  handoffQueue<FilePtr> chunks_;
  std::atomic<bool> abort_{false};
  std::mutex mutex_;
  base::Error err_;  // guarded by mutex_
  base::Task task_;
};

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

base::Result<FilePtr> Builder::ReconstructFileFromRequestedChunks(base::Reader& r, const ChunkObserver& observer) {
  tracef("Receiver: Begin ReconstructFileFromRequestedChunks");
  auto traceEnd = base::ScopeGuard([] { tracef("Receiver: End ReconstructFileFromRequestedChunks"); });
  auto file = reconstruct(r, observer);
  // Once disposed, whatever a half ran into (a stream cut by the other
  // side's end) is the disposal.
  if (!file && done_.fired()) return base::fail(ErrDisposed);
  return file;
}

base::Result<FilePtr> Builder::reconstruct(base::Reader& r, const ChunkObserver& observer) {
  TemporaryPtr tmp = storage_.Create(info_);
  auto disposeTmp = base::ScopeGuard([&] { tmp->Dispose(); });
  // Room for a whole chunk with its length, so that one read takes what the
  // sender wrote at once (a pipe then wakes its writer once per chunk).
  base::BufferedReader in(r, kChunkReadBuffer);

  appender append(*tmp);  // declared after tmp: ends before tmp is disposed
  auto unshuffler = shuffle::NewInverseStreamShuffler<FilePtr>(
      syncinf_.Perm, [&](std::optional<FilePtr> chunk) { return append.put(std::move(*chunk)); });
  // On every way out the references still in the ring go.
  auto releaseRing = base::ScopeGuard(
      [&] { (void)unshuffler.WithFunc([](std::optional<FilePtr>) { return base::ok(); }).End(); });

  // Keys that come again later keep a reference until their last position.
  std::unordered_map<SKey, uint32_t, SKeyHash> remaining;
  remaining.reserve(syncinf_.Chunks.size());
  for (const auto& c : syncinf_.Chunks) ++remaining[c.Key];
  std::unordered_map<SKey, FilePtr, SKeyHash> held;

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
      return base::fail(base::errorf("wish list ended after {} of {} positions", idx, positions));
    }
    if (!last && next->ci == EmptyChunkInfo) {
      // A placeholder position: no data, only a step of the ring.
      if (auto p = unshuffler.Put(std::nullopt); !p) return base::fail(p.error());
      continue;
    }
    FilePtr chunk;
    if (last || next->requested) {
      auto got = readChunk(storage_, in, fmt::format("{} #{}", info_, idx));
      if (!got) {
        if (got.error().is(base::ErrEOF)) {
          if (last) break;  // complete
          return base::fail(base::ErrUnexpectedEOF);
        }
        return base::fail(got.error());
      }
      if (last) return base::fail(base::Error::make("unsolicited chunk data"));
      if ((*got)->Key() != next->ci.Key || (*got)->Size() != next->ci.Size) return base::fail(ErrUnexpectedChunk);
      chunk = std::move(*got);
      if (observer) observer(chunk->Size(), false);
    } else if (next->file) {
      chunk = std::move(next->file);
    } else if (auto h = held.find(next->ci.Key); h != held.end()) {
      chunk = h->second->Duplicate();
    } else {
      auto got = storage_.Get(next->ci.Key);
      if (!got) return base::fail(got.error());
      chunk = std::move(*got);
    }
    if (observer && !next->requested) observer(chunk->Size(), true);
    auto rem = remaining.find(next->ci.Key);
    if (--rem->second > 0) {
      if (!held.contains(next->ci.Key)) held.emplace(next->ci.Key, chunk->Duplicate());
    } else {
      held.erase(next->ci.Key);
    }
    tracef("Receiver: unshuffler.Put(total:{}, {})", chunk->Size(), chunk->Key());
    if (auto p = unshuffler.Put(std::move(chunk)); !p) return base::fail(p.error());
  }
  if (auto e = unshuffler.End(); !e) return base::fail(e.error());
  if (auto a = append.finish(); !a) return base::fail(a.error());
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
