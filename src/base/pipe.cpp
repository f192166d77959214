#include "base/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace fenwox::base {

namespace detail {
struct PipeState {
  explicit PipeState(size_t capacity)
      : ring(capacity > 0 ? std::make_unique_for_overwrite<char[]>(capacity) : nullptr), ringSize(capacity) {}

  std::mutex mutex;
  // Readers wait on `readable`, writers on `writable`; each side is notified
  // only while the other waits, so a pipe in steady flow makes no wake-up
  // calls.
  std::condition_variable readable;
  std::condition_variable writable;
  int readersWaiting = 0;     // guarded by mutex
  int writersWaiting = 0;     // guarded by mutex
  Error readerClosed;         // set once the reader closed: what writers see
  Error writerClosed;         // set once the writer closed: what readers see
  // Synchronous pipe: the bytes of the write in progress.
  const char* pending = nullptr;
  size_t pendingSize = 0;
  bool writing = false;       // a write is in progress (one writer at a time)
  // Buffered pipe: `held` bytes from `head` on, wrapping around the ring.
  // Left uninitialised, and read from its start again whenever it is empty,
  // so that a pipe that never holds much touches only the first pages.
  std::unique_ptr<char[]> ring;
  size_t ringSize = 0;
  size_t head = 0;
  size_t held = 0;

  bool buffered() const { return ringSize > 0; }
  void wakeReaders() {
    if (readersWaiting > 0) readable.notify_all();
  }
  void wakeWriters() {
    if (writersWaiting > 0) writable.notify_all();
  }
  void wakeAll() {
    readable.notify_all();
    writable.notify_all();
  }
};
}  // namespace detail

using detail::PipeState;

namespace {

// Waits on `cv` until `pred`, counted in `waiting` so that the other side
// knows whether to notify.
template <typename Pred>
void waitCounted(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int& waiting, Pred pred) {
  if (pred()) return;
  ++waiting;
  cv.wait(lock, pred);
  --waiting;
}

Result<size_t> readBuffered(PipeState& s, std::unique_lock<std::mutex>& lock, std::span<char> buf) {
  waitCounted(s.readable, lock, s.readersWaiting, [&] { return s.held > 0 || s.writerClosed || s.readerClosed; });
  if (s.readerClosed) return fail(ErrClosedPipe);
  if (s.held == 0) return fail(s.writerClosed);
  if (buf.empty()) return size_t{0};
  size_t n = std::min(buf.size(), s.held);
  size_t first = std::min(n, s.ringSize - s.head);
  std::memcpy(buf.data(), s.ring.get() + s.head, first);
  std::memcpy(buf.data() + first, s.ring.get(), n - first);
  s.head = (s.head + n) % s.ringSize;
  s.held -= n;
  if (s.held == 0) s.head = 0;
  // A blocked writer goes on once half the ring is free.
  if (s.held <= s.ringSize / 2) s.wakeWriters();
  return n;
}

Result<void> writeBuffered(PipeState& s, std::unique_lock<std::mutex>& lock, std::span<const char> data) {
  while (!data.empty()) {
    waitCounted(s.writable, lock, s.writersWaiting,
                [&] { return s.held < s.ringSize || s.readerClosed || s.writerClosed; });
    if (s.writerClosed) return fail(ErrClosedPipe);
    if (s.readerClosed) return fail(s.readerClosed);
    size_t n = std::min(data.size(), s.ringSize - s.held);
    size_t tail = (s.head + s.held) % s.ringSize;
    size_t first = std::min(n, s.ringSize - tail);
    std::memcpy(s.ring.get() + tail, data.data(), first);
    std::memcpy(s.ring.get(), data.data() + first, n - first);
    s.held += n;
    data = data.subspan(n);
    s.wakeReaders();
  }
  return ok();
}

}  // namespace

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> makePipe(size_t capacity) {
  auto s = std::make_shared<PipeState>(capacity);
  return {std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

PipeReader::~PipeReader() { (void)closeWithError(Error()); }  // nobody to tell at destruction

Result<size_t> PipeReader::read(std::span<char> buf) {
  std::unique_lock lock(state_->mutex);
  auto& s = *state_;
  if (s.readerClosed) return fail(ErrClosedPipe);
  if (s.buffered()) return readBuffered(s, lock, buf);
  waitCounted(s.readable, lock, s.readersWaiting, [&] { return s.pendingSize > 0 || s.writerClosed || s.readerClosed; });
  if (s.readerClosed) return fail(ErrClosedPipe);
  if (s.pendingSize == 0) return fail(s.writerClosed);
  if (buf.empty()) return size_t{0};
  size_t n = std::min(buf.size(), s.pendingSize);
  std::memcpy(buf.data(), s.pending, n);
  s.pending += n;
  s.pendingSize -= n;
  if (s.pendingSize == 0) s.wakeWriters();
  return n;
}

Result<void> PipeReader::closeWithError(Error err) {
  std::lock_guard lock(state_->mutex);
  if (!state_->readerClosed) state_->readerClosed = err ? err : ErrClosedPipe;
  state_->wakeAll();
  return ok();
}

PipeWriter::~PipeWriter() { (void)closeWithError(ErrUnexpectedEOF); }  // nobody to tell at destruction

Result<void> PipeWriter::write(std::span<const char> data) {
  std::unique_lock lock(state_->mutex);
  auto& s = *state_;
  if (s.buffered()) {
    if (s.writerClosed) return fail(ErrClosedPipe);
    if (s.readerClosed) return fail(s.readerClosed);
    return writeBuffered(s, lock, data);
  }
  waitCounted(s.writable, lock, s.writersWaiting, [&] { return !s.writing || s.readerClosed || s.writerClosed; });
  if (s.writerClosed) return fail(ErrClosedPipe);
  if (s.readerClosed) return fail(s.readerClosed);
  if (data.empty()) return ok();
  s.writing = true;
  s.pending = data.data();
  s.pendingSize = data.size();
  s.wakeReaders();
  waitCounted(s.writable, lock, s.writersWaiting, [&] { return s.pendingSize == 0 || s.readerClosed; });
  bool complete = s.pendingSize == 0;
  s.pending = nullptr;
  s.pendingSize = 0;
  s.writing = false;
  // Another writer may wait for this write to end.
  s.wakeWriters();
  if (!complete) return fail(s.readerClosed);
  return ok();
}

Result<void> PipeWriter::closeWithError(Error err) {
  std::lock_guard lock(state_->mutex);
  if (!state_->writerClosed) state_->writerClosed = err ? err : ErrEOF;
  state_->wakeAll();
  return ok();
}

}  // namespace fenwox::base
