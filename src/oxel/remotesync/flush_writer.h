// FlushWriter: a byte sink that can be told to pass on what it holds now.
//
// The chunked transfer flushes after every wish-list byte and every chunk, so
// that the other side can act at once. SimpleFlushWriter writes to one object
// and flushes another (an HTTP answer); NopFlushWriter has nothing to flush
// (a pipe). Neither owns what it refers to; not thread-safe.
#pragma once

#include "base/error.h"
#include "base/stream.h"

namespace fenwox::oxel::remotesync {

class FlushWriter : public base::Writer {
 public:
  virtual base::Result<void> Flush() = 0;
};

class SimpleFlushWriter final : public FlushWriter {
 public:
  SimpleFlushWriter(base::Writer& w, base::Flusher& f) : W(w), F(f) {}
  base::Result<void> write(std::span<const char> data) override { return W.write(data); }
  base::Result<void> Flush() override { return F.flush(); }

  base::Writer& W;
  base::Flusher& F;
};

class NopFlushWriter final : public FlushWriter {
 public:
  explicit NopFlushWriter(base::Writer& w) : W(w) {}
  base::Result<void> write(std::span<const char> data) override { return W.write(data); }
  base::Result<void> Flush() override { return base::ok(); }

  base::Writer& W;
};

}  // namespace fenwox::oxel::remotesync
