/*
 * Gathers small writes into larger ones for a sink: write and flush both reach it through pass,
 * which keeps the first error that write and flush then return.
 */
#include "oxel/remotesync/batched_stream.h"

#include <cstring>

namespace fenwox::oxel::remotesync {

BatchedWriter::BatchedWriter(base::Writer& w, size_t capacity) : w_(w), buf_(capacity < 1 ? 1 : capacity) {}

base::Result<void> BatchedWriter::pass(std::span<const char> data) {
  if (auto r = w_.write(data); !r) {
    err_ = r.error();
    return r;
  }
  return base::ok();
}

base::Result<void> BatchedWriter::write(std::span<const char> data) {
  if (err_) return base::fail(err_);
  if (used_ + data.size() > buf_.size()) {
    // Flushing first keeps the byte order; with capacity 10 and 4 held, 7 more are then buffered.
    if (auto r = flush(); !r) return r;
    if (data.size() >= buf_.size()) return pass(data);
  }
  std::memcpy(buf_.data() + used_, data.data(), data.size());
  used_ += data.size();
  if (used_ == buf_.size()) return flush();
  return base::ok();
}

base::Result<void> BatchedWriter::flush() {
  if (err_) return base::fail(err_);
  if (used_ == 0) return base::ok();
  size_t n = used_;
  // Reset before the write, so after a failed flush nothing counts as buffered.
  used_ = 0;
  return pass(std::span<const char>(buf_.data(), n));
}

base::Result<size_t> FlushBeforeRead::read(std::span<char> buf) {
  if (auto f = f_.flush(); !f) return base::fail(f.error());
  return r_.read(buf);
}

}  // namespace fenwox::oxel::remotesync
