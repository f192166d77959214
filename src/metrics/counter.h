// Counter and Gauge: the values a metrics registry exposes.
//
// Both are single atomics updated with relaxed ordering: they are bumped on
// data paths (once per chunk or per write, never per byte) and read at
// scrape time, where a value a moment old is good enough and nothing else is
// ordered by them. Owned by their Registry, which hands out stable
// references. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace fenwox::metrics {

// A count that only grows.
class Counter {
 public:
  void add(uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void inc() { add(1); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

}  // namespace fenwox::metrics
