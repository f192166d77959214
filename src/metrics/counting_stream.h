// CountingWriter and CountingReader: streams that pass every write or read
// on and add the bytes of each successful one to a Counter (one relaxed add
// per call, not per byte). The inner stream and the counter must outlive
// them; thread-safe as the inner stream is.
#pragma once

#include "base/stream.h"
#include "metrics/counter.h"

namespace fenwox::metrics {

class CountingWriter : public base::Writer {
 public:
  CountingWriter(base::Writer& inner, Counter& counter) : inner_(inner), counter_(counter) {}

  base::Result<void> write(std::span<const char> data) override {
    auto r = inner_.write(data);
    if (r) counter_.add(data.size());
    return r;
  }

 private:
  base::Writer& inner_;
  Counter& counter_;
};

class CountingReader : public base::Reader {
 public:
  CountingReader(base::Reader& inner, Counter& counter) : inner_(inner), counter_(counter) {}

  base::Result<size_t> read(std::span<char> buf) override {
    auto n = inner_.read(buf);
    if (n) counter_.add(*n);
    return n;
  }

 private:
  base::Reader& inner_;
  Counter& counter_;
};

}  // namespace fenwox::metrics
