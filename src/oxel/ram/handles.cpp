#include "oxel/ram/handles.h"

#include <algorithm>
#include <cstring>

#include "base/fault.h"
#include "base/scope_guard.h"
#include "oxel/errors.h"
#include "oxel/log.h"

namespace fenwox::oxel::ram {

namespace {
constexpr const char* kAlreadyDisposed = "Already disposed";
// Room for the chunk list of a temporary before it first grows.
constexpr size_t kInitialChunks = 16;
// Writes from this size on take the parallel way: a few chunks' worth, so
// that the hand-off to the pool is a small part of the work.
constexpr size_t kParallelWrite = 16 * 1024;
// The most one batch of chunk keys covers.
constexpr size_t kParallelSlice = size_t{1} << 20;
// The stored bytes the file key may lag behind the writer; they are stored
// and locked anyway, so this bounds only the wait at Close.
constexpr size_t kFileKeyBacklog = size_t{8} << 20;
}  // namespace

// ---- ramFile ----

const ramEntry& ramFile::live() const {
  if (disposed_) throw base::Fault(kAlreadyDisposed);
  return *entry_;
}

FileIteratorPtr ramFile::Chunks() {
  live();
  storage_->lockL(key_, *entry_);
  return std::make_unique<ramChunksIter>(storage_, key_, entry_, 0, -1);
}

void ramFile::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  storage_->releaseL(key_, *entry_);
}

FilePtr ramFile::Duplicate() {
  live();
  auto f = storage_->Get(key_);
  if (!f) throw base::Fault("Couldn't duplicate file");
  return std::move(*f);
}

bool ramFile::IsChunked() { return live().isChunked(); }

int64_t ramFile::NumChunks() {
  const ramEntry& e = live();
  return e.isChunked() ? static_cast<int64_t>(e.chunks.size()) : 1;
}

int64_t ramFile::Size() { return live().fileSize(); }

ReaderPtr ramFile::Open() {
  const ramEntry& e = live();
  if (!e.isChunked()) return std::make_unique<ramDataReader>(e.data);
  storage_->lockL(key_, *entry_);
  return std::make_unique<ramChunkReader>(storage_, entry_, key_);
}

// ---- ramChunksIter ----

ramChunksIter::ramChunksIter(std::shared_ptr<ramStorage> storage, const SKey& key, ramEntry* entry, int64_t chunkIdx,
                             int64_t lastChunkIdx)
    : storage_(std::move(storage)),
      key_(key),
      entry_(entry),
      whole_{key, entry->fileSize()},
      chunkIdx_(chunkIdx),
      lastChunkIdx_(lastChunkIdx) {}

std::span<const chunkRef> ramChunksIter::chunks() const {
  if (entry_->isChunked()) return entry_->chunks;
  return {&whole_, 1};
}

void ramChunksIter::checkLive() const {
  if (disposed_) throw base::Fault(kAlreadyDisposed);
}

const chunkRef& ramChunksIter::current() const {
  checkLive();
  // Key, Size and File are valid only after a Next that returned true.
  if (lastChunkIdx_ < 0) throw base::Fault("No current chunk");
  return chunks()[static_cast<size_t>(lastChunkIdx_)];
}

void ramChunksIter::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  storage_->releaseL(key_, *entry_);
}

FileIteratorPtr ramChunksIter::Duplicate() {
  checkLive();
  storage_->lockL(key_, *entry_);
  return std::make_unique<ramChunksIter>(storage_, key_, entry_, chunkIdx_, lastChunkIdx_);
}

FilePtr ramChunksIter::File() {
  const chunkRef& c = current();
  auto f = storage_->Get(c.key);
  if (!f) throw base::Fault(f.error().message());
  return std::move(*f);
}

SKey ramChunksIter::Key() { return current().key; }

bool ramChunksIter::Next() {
  checkLive();
  if (chunkIdx_ == static_cast<int64_t>(chunks().size())) {
    Dispose();
    return false;
  }
  lastChunkIdx_ = chunkIdx_++;
  return true;
}

int64_t ramChunksIter::Size() {
  const chunkRef& c = current();
  int64_t prev = lastChunkIdx_ == 0 ? 0 : chunks()[static_cast<size_t>(lastChunkIdx_ - 1)].nextPos;
  return c.nextPos - prev;
}

// ---- readers ----

base::Result<size_t> ramDataReader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (index_ >= data_.size) return base::fail(base::ErrEOF);
  size_t n = std::min(buf.size(), data_.size - index_);
  std::memcpy(buf.data(), data_.bytes.get() + index_, n);
  index_ += n;
  return n;
}

base::Result<size_t> ramChunkReader::read(std::span<char> buf) {
  if (closed_) return base::fail(ErrInvalidTemporaryState);
  if (buf.empty()) return 0;
  for (;;) {
    if (!dataReader_) {
      if (chunksTail_ == entry_->chunks.size()) return base::fail(base::ErrEOF);
      // The file's entry holds a reference on each chunk, so the chunk is
      // there; its bytes are shared, not copied.
      dataReader_.emplace(storage_->chunkData(entry_->chunks[chunksTail_].key));
      ++chunksTail_;
    }
    auto r = dataReader_->read(buf);
    if (r) return r;
    if (!r.error().is(base::ErrEOF)) return r;
    // End of this chunk: a chunk reader's close reports no error, which
    // replaces the end of stream; go on with the next chunk.
    dataReader_.reset();
  }
}

base::Result<void> ramChunkReader::close() {
  if (closed_) return base::ok();
  closed_ = true;
  storage_->releaseL(key_, *entry_);
  if (dataReader_) {
    auto r = dataReader_->close();
    dataReader_.reset();
    return r;
  }
  return base::ok();
}

// ---- ramTemporary ----

ramTemporary::ramTemporary(std::shared_ptr<ramStorage> storage, std::string info, size_t fixedChunk)
    : storage_(std::move(storage)), info_(std::move(info)), fixedChunk_(fixedChunk) {
  if (storage_->arena()) run_.emplace(storage_->arena());
  chunks_.reserve(kInitialChunks);
}

base::Result<size_t> ramTemporary::Write(std::span<const char> data) {
  if (!valid_ || !open_) return base::fail(ErrInvalidTemporaryState);
  valid_ = false;
  if (auto r = writeBytes(data); !r) return base::fail(r.error());
  valid_ = true;
  return data.size();
}

size_t ramTemporary::scan(std::span<const char> data) {
  if (fixedChunk_ == 0) return chunker_.Scan(data);
  // A full buffer ends its chunk before the next byte.
  return std::min(data.size(), fixedChunk_ - buffer_.size());
}

base::Result<void> ramTemporary::writeBytes(std::span<const char> data) {
  if (parallel_ || (data.size() >= kParallelWrite && !pending_ && !appending_ &&
                    storage_->ingestPool().workers() > 0)) {
    return writeParallel(data);
  }
  std::span<const char> rest = data;
  while (!rest.empty()) {
    const size_t b = scan(rest);
    if (pending_) {
      if (b == 0) {
        // A boundary right after the chunk taken by reference: it is a chunk
        // of this file as it is. The chunker is initial again; rescan.
        commitPending();
        continue;
      }
      materializePending();
    }
    std::span<const char> part = rest.first(b);
    buffer_.insert(buffer_.end(), part.begin(), part.end());
    if (!chunks_.empty()) chunkHash_.update({part.data(), part.size()});
    fileHash_.update({part.data(), part.size()});
    if (b < rest.size()) {
      // A chunk boundary follows these bytes.
      if (auto r = flushBufferIntoChunk(); !r) return r;
    }
    rest = rest.subspan(b);
  }
  return base::ok();
}

base::Result<void> ramTemporary::writeParallel(std::span<const char> data) {
  if (!parallel_) {
    if (!fileKeys_) fileKeys_ = std::make_shared<fileKeyStrand>(fileHash_, storage_->ingestPool());
    fileHashedAhead_ = buffer_.size();
    parallel_ = true;
  }
  // In slices, so that a batch's list stays small whatever the write's size.
  for (size_t at = 0; at < data.size(); at += kParallelSlice) {
    if (auto r = writeSlice(data.subspan(at, std::min(kParallelSlice, data.size() - at))); !r) return r;
  }
  return base::ok();
}

base::Result<void> ramTemporary::writeSlice(std::span<const char> data) {
  // Every chunk holds more than kMinimumChunk bytes, but the first, which
  // begins with the buffer.
  auto batch = std::make_shared<chunkKeyBatch>(data.size() / chunking::adler32::kMinimumChunk + 2, storage_->ingestPool());
  // The batch reads the buffer and the caller's bytes: no task may go on
  // reading them once this call has returned or thrown.
  base::ScopeGuard settle([&] { batch->settle(); });
  if (data.size() >= kParallelWrite) batch->begin();
  // The chunks that end in these bytes, handed on as they are found; the
  // first begins with the buffer.
  size_t from = 0;
  bool first = true;
  while (from < data.size()) {
    std::span<const char> rest = data.subspan(from);
    // A fixed-size chunk ends when full; the buffer starts the first.
    const size_t b = fixedChunk_ == 0 ? chunker_.Scan(rest)
                                      : std::min(rest.size(), fixedChunk_ - (first ? buffer_.size() : 0));
    if (from + b == data.size()) break;
    batch->publish({first ? std::span<const char>(buffer_) : std::span<const char>(), data.subspan(from, b)});
    first = false;
    from += b;
  }
  batch->close();
  if (first) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return base::ok();
  }
  // Stored in order as their keys come, as the serial way stores them.
  const size_t cut = batch->size();
  for (size_t i = 0; i < cut; ++i) {
    const chunkKeyBatch::item c = batch->at(i);
    if (c.size() == 0) continue;
    const SKey key = batch->key(i);
    std::string description = fmt::format("{} #{}", info_, chunks_.size());
    Blob bytes;
    if (storage_->recycleData(key, c.size(), description)) {
      bytes = storage_->chunkData(key);
    } else {
      bytes = Blob::copyOf(c.head, c.tail, run_ ? &*run_ : nullptr);
      if (auto r = storage_->storeEntry(key, bytes, {}, description, fixedChunk_ > 0); !r) return r;
    }
    const int64_t prev = chunks_.empty() ? 0 : chunks_.back().nextPos;
    chunks_.push_back(chunkRef{key, prev + static_cast<int64_t>(c.size())});
    fileKeys_->push(std::move(bytes), fileHashedAhead_);
    fileHashedAhead_ = 0;
  }
  batch->settle();
  buffer_.assign(data.begin() + static_cast<std::ptrdiff_t>(from), data.end());
  fileKeys_->drainedTo(kFileKeyBacklog);
  return base::ok();
}

void ramTemporary::syncToSerial() {
  if (!parallel_) return;
  fileKeys_->drainedTo(0);
  fileHash_.update({buffer_.data() + fileHashedAhead_, buffer_.size() - fileHashedAhead_});
  if (!chunks_.empty()) {
    (void)chunkHash_.finish();  // stale since the switch: start over
    chunkHash_.update({buffer_.data(), buffer_.size()});
  }
  fileHashedAhead_ = 0;
  parallel_ = false;
}

base::Result<size_t> ramTemporary::AppendFile(oxel::File& file) {
  if (!valid_ || !open_) return base::fail(ErrInvalidTemporaryState);
  syncToSerial();
  appending_ = true;
  base::ScopeGuard appended([&] { appending_ = false; });
  auto* f = dynamic_cast<ramFile*>(&file);
  const ramEntry* e = f != nullptr && f->storage_ == storage_ ? &f->live() : nullptr;
  valid_ = false;
  int64_t size = 0;
  // Fixed-size chunks are cut by length, not by content: the bytes' way.
  if (e == nullptr || fixedChunk_ > 0) {
    if (auto r = copyFrom(file); !r) return base::fail(r.error());
    size = file.Size();
  } else if (!e->isChunked()) {
    if (auto r = appendStored(f->key_, e->data); !r) return base::fail(r.error());
    size = static_cast<int64_t>(e->data.size);
  } else {
    // The file's entry holds references on its chunks while `file` is held,
    // and its list never changes.
    for (const chunkRef& c : e->chunks) {
      if (auto r = appendStored(c.key, storage_->chunkData(c.key)); !r) return base::fail(r.error());
    }
    size = e->fileSize();
  }
  valid_ = true;
  return static_cast<size_t>(size);
}

base::Result<void> ramTemporary::appendStored(const SKey& key, const Blob& data) {
  const std::span<const char> bytes = data.view();
  if (bytes.empty()) return base::ok();
  // Every entry stored whole holds no boundary: its bytes were cut as one
  // chunk, or as a file in which the chunker found none. A longer one could
  // not be; take no chances with it.
  if (static_cast<int64_t>(bytes.size()) > chunking::adler32::kMaximumChunk) return writeBytes(bytes);
  if (pending_) {
    // Does a boundary fall right after the pending chunk? The first byte
    // that follows decides; a chunk that goes on takes the bytes' way.
    chunking::adler32::Adler32Chunker probe = chunker_;
    if (probe.Scan(bytes.first(1)) != 0) return writeBytes(bytes);
    commitPending();
    chunker_ = probe;  // initial again
  }
  if (!buffer_.empty()) return writeBytes(bytes);
  // At a boundary: this entry starts the next chunk of the file, and, as it
  // holds no boundary, the chunker's state after it follows from its end.
  {
    std::unique_lock g(storage_->mutex_);
    ramEntry* stored = storage_->find(key);
    // The caller's handle keeps the entry referenced.
    if (stored == nullptr) throw base::Fault(ErrNotFound.message());
    if (stored->cutFixed) {
      g.unlock();
      return writeBytes(bytes);
    }
    storage_->lock(key, *stored);
  }
  pending_.emplace(pendingChunk{key, data});
  chunker_.resumeAfter(bytes);
  fileHash_.update({bytes.data(), bytes.size()});
  return base::ok();
}

base::Result<void> ramTemporary::copyFrom(oxel::File& file) {
  ReaderPtr in = file.Open();
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = in->read(buf);
    if (!n) {
      (void)in->close();
      if (n.error().is(base::ErrEOF)) return base::ok();
      return base::fail(n.error());
    }
    if (auto r = writeBytes(std::span<const char>(buf.data(), *n)); !r) {
      (void)in->close();
      return r;
    }
  }
}

void ramTemporary::commitPending() {
  const int64_t prev = chunks_.empty() ? 0 : chunks_.back().nextPos;
  // The temporary's reference on the chunk goes with it into the list.
  chunks_.push_back(chunkRef{pending_->key, prev + static_cast<int64_t>(pending_->data.size)});
  pending_.reset();
}

void ramTemporary::materializePending() {
  const std::span<const char> bytes = pending_->data.view();
  buffer_.assign(bytes.begin(), bytes.end());
  if (!chunks_.empty()) chunkHash_.update({bytes.data(), bytes.size()});
  const SKey key = pending_->key;
  pending_.reset();
  std::lock_guard g(storage_->mutex_);
  storage_->releaseKey(key);
}

base::Result<void> ramTemporary::flushBufferIntoChunk() {
  if (buffer_.empty()) return base::ok();
  std::string description = fmt::format("{} #{}", info_, chunks_.size());
  // The first chunk is every byte so far: its digest is the file's so far.
  const SKey key = KeyFromDigest(chunks_.empty() ? fileHash_.peek() : chunkHash_.finish());
  // A chunk stored before is referenced again; its bytes are not copied.
  if (!storage_->recycleData(key, buffer_.size(), description)) {
    Blob chunk = Blob::copyOf(buffer_, run_ ? &*run_ : nullptr);
    if (auto r = storage_->storeEntry(key, std::move(chunk), {}, description, fixedChunk_ > 0); !r) return r;
  }
  const int64_t prev = chunks_.empty() ? 0 : chunks_.back().nextPos;
  chunks_.push_back(chunkRef{key, prev + static_cast<int64_t>(buffer_.size())});
  buffer_.clear();
  return base::ok();
}

base::Result<void> ramTemporary::Close() {
  if (!valid_ || !open_) return base::fail(ErrInvalidTemporaryState);
  syncToSerial();
  valid_ = false;
  open_ = false;
  fileKey_ = KeyFromDigest(fileHash_.finish());
  if (pending_ && chunks_.empty()) {
    // The whole content is one entry stored whole, taken by reference: the
    // file is that entry, as a Write of its bytes would have found.
    if (pending_->key != fileKey_) base::fault("[{}] Key collision: {} [{}]", info_, fileKey_, pending_->key);
    const size_t dataLen = pending_->data.size;
    pending_.reset();
    // The file's reference first, then the pending one given back: the entry
    // stays locked throughout.
    std::lock_guard g(storage_->mutex_);
    ramEntry* e = storage_->find(fileKey_);
    if (e == nullptr) base::fault("Can't release entry {} with 0 references", fileKey_);
    storage_->recycle(fileKey_, *e, dataLen, {}, info_);
    storage_->release(fileKey_, *e);
  } else if (pending_ || !chunks_.empty()) {
    if (pending_) {
      commitPending();
    } else if (auto r = flushBufferIntoChunk(); !r) {
      return r;
    }
    std::vector<chunkRef> list(chunks_.begin(), chunks_.end());
    if (auto r = storage_->storeEntry(fileKey_, {}, std::move(list), info_); !r) return r;
  } else if (!storage_->recycleData(fileKey_, buffer_.size(), info_)) {
    if (auto r = storage_->storeEntry(fileKey_, Blob::copyOf(buffer_, run_ ? &*run_ : nullptr), {}, info_, fixedChunk_ > 0);
        !r) {
      return r;
    }
  }
  // The chunk references now belong to the file's entry; the temporary holds
  // the file's one reference. The buffer and the run's rest are no longer needed.
  chunks_.clear();
  std::vector<char>().swap(buffer_);
  run_.reset();
  valid_ = true;
  return base::ok();
}

void ramTemporary::Dispose() {
  if (disposed_) return;
  // No task hashes into fileHash_ after this.
  if (fileKeys_) fileKeys_->abandon();
  parallel_ = false;
  const bool wasOpen = open_;
  {
    std::lock_guard g(storage_->mutex_);
    if (!open_ && valid_) {
      storage_->releaseKey(fileKey_);
    } else {
      for (const chunkRef& c : chunks_) storage_->releaseKey(c.key);
      if (pending_) storage_->releaseKey(pending_->key);
    }
  }
  disposed_ = true;
  valid_ = false;
  open_ = false;
  std::vector<char>().swap(buffer_);
  std::vector<chunkRef>().swap(chunks_);
  pending_.reset();
  run_.reset();
  if (LogOxel()) {
    if (wasOpen) {
      logf("[{}] Temporary canceled", info_);
    } else {
      logf("[{}] Temporary disposed", info_);
    }
  }
}

FilePtr ramTemporary::File() {
  if (!valid_) throw base::Fault(ErrInvalidTemporaryState.message());
  if (open_) throw base::Fault(ErrTemporaryStillOpen.message());
  auto f = storage_->Get(fileKey_);
  if (!f) throw base::Fault(f.error().message());
  return std::move(*f);
}

}  // namespace fenwox::oxel::ram
