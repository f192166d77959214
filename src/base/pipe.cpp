#include "base/pipe.h"

#include <algorithm>
#include <cstring>

namespace fenwox::base {

namespace detail {
struct PipeState {
  std::mutex mutex;
  std::condition_variable changed;
  const char* pending = nullptr;  // the bytes of the write in progress
  size_t pendingSize = 0;
  bool writing = false;       // a write is in progress (one writer at a time)
  Error readerClosed;         // set once the reader closed: what writers see
  Error writerClosed;         // set once the writer closed: what readers see
};
}  // namespace detail

using detail::PipeState;

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> makePipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

PipeReader::~PipeReader() { closeWithError(Error()); }

Result<size_t> PipeReader::read(std::span<char> buf) {
  std::unique_lock lock(state_->mutex);
  auto& s = *state_;
  if (s.readerClosed) return fail(ErrClosedPipe);
  s.changed.wait(lock, [&] { return s.pendingSize > 0 || s.writerClosed || s.readerClosed; });
  if (s.readerClosed) return fail(ErrClosedPipe);
  if (s.pendingSize == 0) return fail(s.writerClosed);
  if (buf.empty()) return size_t{0};
  size_t n = std::min(buf.size(), s.pendingSize);
  std::memcpy(buf.data(), s.pending, n);
  s.pending += n;
  s.pendingSize -= n;
  s.changed.notify_all();
  return n;
}

Result<void> PipeReader::closeWithError(Error err) {
  std::lock_guard lock(state_->mutex);
  if (!state_->readerClosed) state_->readerClosed = err ? err : ErrClosedPipe;
  state_->changed.notify_all();
  return ok();
}

PipeWriter::~PipeWriter() { closeWithError(ErrUnexpectedEOF); }

Result<void> PipeWriter::write(std::span<const char> data) {
  std::unique_lock lock(state_->mutex);
  auto& s = *state_;
  s.changed.wait(lock, [&] { return !s.writing || s.readerClosed || s.writerClosed; });
  if (s.writerClosed) return fail(ErrClosedPipe);
  if (s.readerClosed) return fail(s.readerClosed);
  if (data.empty()) return ok();
  s.writing = true;
  s.pending = data.data();
  s.pendingSize = data.size();
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return s.pendingSize == 0 || s.readerClosed; });
  bool complete = s.pendingSize == 0;
  s.pending = nullptr;
  s.pendingSize = 0;
  s.writing = false;
  s.changed.notify_all();
  if (!complete) return fail(s.readerClosed);
  return ok();
}

Result<void> PipeWriter::closeWithError(Error err) {
  std::lock_guard lock(state_->mutex);
  if (!state_->writerClosed) state_->writerClosed = err ? err : ErrEOF;
  state_->changed.notify_all();
  return ok();
}

}  // namespace fenwox::base
