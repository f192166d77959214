#include "oxel/remotesync/rebuild_stages.h"

#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/scope_guard.h"
#include "oxel/remotesync/errors.h"
#include "oxel/remotesync/shuffle/shuffler.h"
#include "oxel/remotesync/trace.h"

namespace fenwox::oxel::remotesync {

namespace {
base::Error stoppedError(const base::Error& e) { return e ? e : base::Error::make("rebuild stage stopped"); }
}  // namespace

// ---- chunkAppender ----

chunkAppender::chunkAppender(Temporary& t) : t_(t), chunks_(kAppendQueue, kAppendBatch) {
  task_ = base::spawn("rebuild appender", [this] { run(); });
}

chunkAppender::~chunkAppender() {
  abort_.store(true);
  chunks_.close();
  task_.join();
}

base::Result<void> chunkAppender::put(FilePtr chunk) {
  if (chunks_.push(chunk) != handoffQueue<FilePtr>::Status::ok) return base::fail(stoppedError(error()));
  return base::ok();
}

base::Result<void> chunkAppender::finish() {
  chunks_.close();
  task_.join();
  if (auto e = error()) return base::fail(e);
  return base::ok();
}

void chunkAppender::run() {
  while (auto chunk = chunks_.pop()) {
    if (!abort_.load() && !error()) {
      tracef("Receiver: appendChunk(total:{}, {})", (*chunk)->Size(), (*chunk)->Key());
      // By reference where the chunk ends at a boundary of the content, as
      // it does when the sender's chunker cut it (Temporary::AppendFile).
      if (auto a = t_.AppendFile(**chunk); !a) {
        std::lock_guard lock(mutex_);
        err_ = a.error();
        chunks_.close();  // later puts fail; what is queued is only released
      }
    }
    (*chunk)->Dispose();
  }
}

base::Error chunkAppender::error() {
  std::lock_guard lock(mutex_);
  return err_;
}

// ---- chunkStorer ----

chunkStorer::chunkStorer(FileStorage& storage, const SyncInfo& syncinf, Temporary& t, std::string info,
                         ChunkObserver observer, ChunkKeyObserver keys)
    : storage_(storage),
      syncinf_(syncinf),
      t_(t),
      info_(std::move(info)),
      observer_(std::move(observer)),
      keys_(std::move(keys)),
      positions_(kStoreQueue),
      // Every job is of a position in the storer's queue or the one it is
      // at, so a push never waits long.
      jobs_(kStoreQueue + 2) {
  for (size_t i = 0; i < kHelpers; ++i) helpers_.push_back(base::spawn("rebuild store helper", [this] { help(); }));
  task_ = base::spawn("rebuild storer", [this] { run(); });
}

chunkStorer::~chunkStorer() {
  abort_.store(true);
  positions_.close();
  task_.join();
  jobs_.close();
  for (auto& h : helpers_) h.join();
}

void chunkStorer::help() {
  while (auto job = jobs_.pop()) {
    // A job the storer took, or one of a stage that ends, is only let go.
    if (abort_.load() || stopped_.load() || (*job)->taken.exchange(true)) continue;
    auto stored = storeChunk(storage_, (*job)->bytes.view(), std::move((*job)->name));
    (*job)->bytes = chunkBytes{};  // stored: the queue may hold the job a while yet
    std::lock_guard lock((*job)->mutex);
    (*job)->result = std::move(stored);
    (*job)->done = true;
    (*job)->doneCv.notify_all();
  }
}

base::Result<FilePtr> chunkStorer::storedChunk(receivedPosition& p) {
  base::Result<FilePtr> got = base::fail(base::Error::make("chunk not stored"));
  storeJob& job = *p.job;
  if (!job.taken.exchange(true)) {
    got = storeChunk(storage_, job.bytes.view(), std::move(job.name));
    job.bytes = chunkBytes{};  // the helpers' queue may hold the job a while yet
  } else {
    // A helper has it: it is storing it now, or done.
    std::unique_lock lock(job.mutex);
    job.doneCv.wait(lock, [&] { return job.done; });
    got = std::move(job.result);
  }
  p.job.reset();
  if (!got) return base::fail(got.error());
  if ((*got)->Key() != p.ci.Key || (*got)->Size() != p.ci.Size) return base::fail(ErrUnexpectedChunk);
  return got;
}

base::Result<void> chunkStorer::put(receivedPosition p, std::stop_token stop) {
  if (p.requested) {
    p.job = std::make_shared<storeJob>();
    p.job->bytes = std::move(p.bytes);
    p.job->name = fmt::format("{} #{}", info_, p.idx);
    auto job = p.job;
    // Offered to the helpers; a full or closed queue leaves it to the storer.
    if (jobs_.push(job, stop) == handoffQueue<std::shared_ptr<storeJob>>::Status::stopped) {
      return base::fail(ErrDisposed);
    }
  }
  switch (positions_.push(p, stop)) {
    case handoffQueue<receivedPosition>::Status::ok: return base::ok();
    case handoffQueue<receivedPosition>::Status::stopped: return base::fail(ErrDisposed);
    case handoffQueue<receivedPosition>::Status::closed: break;
  }
  return base::fail(stoppedError(error()));
}

base::Result<void> chunkStorer::finish() {
  positions_.close();
  task_.join();
  if (auto e = error()) return base::fail(e);
  return base::ok();
}

base::Error chunkStorer::stop() {
  stopped_.store(true);
  positions_.close();
  task_.join();
  return error();
}

void chunkStorer::run() {
  // The first error, kept here and published before the queue closes, so
  // that a put that fails reports it.
  base::Error err;
  auto failWith = [&](base::Error e) {
    err = e;
    {
      std::lock_guard lock(mutex_);
      err_ = std::move(e);
    }
    positions_.close();  // later puts fail; what is queued is only released
  };

  chunkAppender append(t_);  // ends before the caller closes the temporary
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

  // Takes the position's chunk: stored from its bytes, the local one, or the
  // one held or stored for an earlier position of its key.
  auto chunkOf = [&](receivedPosition& p) -> base::Result<FilePtr> {
    if (p.requested) return storedChunk(p);
    if (p.file) return std::move(p.file);
    if (auto h = held.find(p.ci.Key); h != held.end()) return h->second->Duplicate();
    return storage_.Get(p.ci.Key);
  };

  while (auto p = positions_.pop()) {
    if (abort_.load() || err) continue;  // only released
    if (p->ci == EmptyChunkInfo) {
      // A placeholder position: no data, only a step of the ring.
      if (auto r = unshuffler.Put(std::nullopt); !r) failWith(r.error());
      continue;
    }
    auto chunk = chunkOf(*p);
    if (!chunk) {
      failWith(chunk.error());
      continue;
    }
    if (observer_) observer_((*chunk)->Size(), !p->received);
    if (keys_) keys_(p->ci, !p->received);
    auto rem = remaining.find(p->ci.Key);
    if (--rem->second > 0) {
      if (!held.contains(p->ci.Key)) held.emplace(p->ci.Key, (*chunk)->Duplicate());
    } else {
      held.erase(p->ci.Key);
    }
    tracef("Receiver: unshuffler.Put(total:{}, {})", (*chunk)->Size(), (*chunk)->Key());
    if (auto r = unshuffler.Put(std::move(*chunk)); !r) failWith(r.error());
  }
  if (err || abort_.load() || stopped_.load()) return;
  if (auto e = unshuffler.End(); !e) {
    failWith(e.error());
  } else if (auto a = append.finish(); !a) {
    failWith(a.error());
  }
}

base::Error chunkStorer::error() {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace fenwox::oxel::remotesync
