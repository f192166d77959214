// Pipe: an in-memory pipe between two tasks.
//
// Synchronous by default: a write waits until readers have taken all of its
// bytes (no buffering, so memory stays bounded by the writer's own buffer).
// A pipe made with a capacity holds up to that many bytes of its own, as a
// socket does: a write returns once its bytes are in the pipe and waits only
// while the pipe is full; a blocked writer is woken once readers have drained
// it to half, not at every read, so two tasks that meet through it switch
// once per half capacity rather than once per write.
//
// Either end can close with an error that the other end then sees: a reader
// sees ErrEOF after the writer's plain `close()` (once the bytes held are
// read), or the writer's error; a writer sees ErrClosedPipe after the
// reader's plain `close()`, or the reader's error (bytes still held are
// dropped). Destroying an end closes it: an unclosed writer ends the stream
// with ErrUnexpectedEOF, so a reader never mistakes an abandoned stream for a
// complete one. One reader task and one writer task may use the two ends
// concurrently; `close` may be called from any task.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/stream.h"

namespace fenwox::base {

namespace detail {
struct PipeState;
}

class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> s) : state_(std::move(s)) {}
  ~PipeReader() override;
  Result<size_t> read(std::span<char> buf) override;
  Result<void> close() override { return closeWithError(Error()); }
  Result<void> closeWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> state_;
};

class PipeWriter : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : state_(std::move(s)) {}
  ~PipeWriter() override;
  Result<void> write(std::span<const char> data) override;
  Result<void> close() override { return closeWithError(Error()); }
  Result<void> closeWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> state_;
};

// Creates a connected reader and writer; `capacity` bytes held by the pipe
// (0: synchronous).
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> makePipe(size_t capacity = 0);

}  // namespace fenwox::base
