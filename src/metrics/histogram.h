// Histogram: counts of observed values (durations in seconds) in buckets
// with fixed upper bounds, and their sum, in the Prometheus conventions: a
// value falls in the first bucket whose bound is at least the value, a
// value beyond every bound (or NaN) in the last, "+Inf", bucket.
//
// Each bucket is one relaxed atomic, the sum an atomic real added by
// compare-and-swap: `observe` takes no lock, for the data path (once per
// trade or per commit). A snapshot reads the buckets one by one and derives
// the count from them, so a scrape's count always equals its "+Inf" bucket;
// its sum may lag by an observation under way. Owned by its Registry, which
// hands out stable references. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace fenwox::metrics {

class Histogram {
 public:
  // `bounds`: finite upper bounds in strictly ascending order, at least one
  // (otherwise a fault).
  explicit Histogram(std::vector<double> bounds);

  void observe(double value);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then "+Inf": values at most the bound
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Bounds for durations in seconds, from 5 ms to 10 minutes: local trades
// end in milliseconds, remote ones wait on the market and on a peer.
const std::vector<double>& durationBounds();

}  // namespace fenwox::metrics
