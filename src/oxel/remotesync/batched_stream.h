// Batching a chunked transfer's data into few large writes.
//
// The chunk data is written a chunk (a few KiB) at a time, and each write
// that reaches a socket, a pipe or a flushing gzip encoder costs a system
// call, a wake-up or a sync flush of its own. BatchedWriter gathers the
// writes in a buffer of its own and passes them on in writes of its
// capacity; `flush` passes on what it holds. The sender must flush wherever
// the receiver has to see the bytes written so far: before it waits for
// the receiver, which is what FlushBeforeRead does for the wish list (the
// receiver's rebuild may wait for those very chunks before it lets the wish
// list go on). Neither owns what it refers to; each belongs to one task.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace fenwox::oxel::remotesync {

class BatchedWriter final : public base::Writer, public base::Flusher {
 public:
  BatchedWriter(base::Writer& w, size_t capacity);
  // Buffers `data`, passing on full buffers (a write larger than the
  // capacity goes on at once, after what was buffered). The first error of
  // the sink is sticky: later writes and flushes fail with it.
  base::Result<void> write(std::span<const char> data) override;
  // Passes on what is buffered, if anything.
  base::Result<void> flush() override;
  // Bytes buffered now.
  size_t buffered() const { return used_; }

 private:
  base::Result<void> pass(std::span<const char> data);

  base::Writer& w_;
  std::vector<char> buf_;
  size_t used_ = 0;
  base::Error err_;
};

// A reader that flushes `f` before every read of `r`, since that read may
// wait for the peer. A flush error fails the read.
class FlushBeforeRead final : public base::Reader {
 public:
  FlushBeforeRead(base::Reader& r, base::Flusher& f) : r_(r), f_(f) {}
  base::Result<size_t> read(std::span<char> buf) override;

 private:
  base::Reader& r_;
  base::Flusher& f_;
};

}  // namespace fenwox::oxel::remotesync
