/*
 * Sorts observations into buckets and adds them up when they are read. observe raises one bucket
 * and the sum; snapshot does the running addition.
 */
#include "metrics/histogram.h"

#include <algorithm>
#include <cmath>

#include "base/fault.h"

namespace fenwox::metrics {

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  if (bounds_.empty()) base::fault("a histogram needs at least one bucket bound");
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // The finiteness test also catches NaN, which the ordering comparison would let through
    // because it is false for NaN.
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1])) {
      base::fault("histogram bounds must be finite and strictly ascending");
    }
  }
  // make_unique value-initialises the array, so every bucket starts at zero.
  buckets_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::observe(double value) {
  // NaN needs its own case: lower_bound would put it in the first bucket. With bounds 0.5 and 1,
  // the value 0.5 goes to index 0, 0.7 to 1 and 3 to 2.
  size_t i = std::isnan(value) ? bounds_.size()
                               : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                                     bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    s.count += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(s.count);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

const std::vector<double>& durationBounds() {
  static const std::vector<double> bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                             2.5,   5,    10,    30,   60,  120,  300, 600};
  return bounds;
}

}  // namespace fenwox::metrics
