// PairedRatios: a figure and its baseline sampled in turns (ours, baseline,
// ours, baseline, ...), so that the drift of a shared machine falls on both
// alike; the ratio of each pair, and their median and spread, are what a
// benchmark reports (a single sample of each swung by a factor of two
// between runs). A ratio above 1 means ours did better. Not thread-safe.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fenwox::bench {

class PairedRatios {
 public:
  // One pair: ours and the baseline in the same unit, larger is better
  // (a rate, or 1/time).
  void add(double ours, double base) {
    ours_.push_back(ours);
    base_.push_back(base);
    ratios_.push_back(ours / base);
  }
  size_t size() const { return ratios_.size(); }
  double median() const { return medianOf(ratios_); }
  double min() const { return *std::min_element(ratios_.begin(), ratios_.end()); }
  double max() const { return *std::max_element(ratios_.begin(), ratios_.end()); }

  // Counters `<prefix>ratio` (the median), `<prefix>ratio_min`,
  // `<prefix>ratio_max`, `pairs`, and the medians of both figures under the
  // names given (scaled by `unit`).
  void report(benchmark::State& state, const std::string& oursName, const std::string& baseName, double unit = 1,
              const std::string& prefix = "") const {
    if (ratios_.empty()) return;
    state.counters[oursName] = medianOf(ours_) / unit;
    state.counters[baseName] = medianOf(base_) / unit;
    state.counters[prefix + "ratio"] = median();
    state.counters[prefix + "ratio_min"] = min();
    state.counters[prefix + "ratio_max"] = max();
    state.counters["pairs"] = static_cast<double>(size());
  }

 private:
  static double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::vector<double> ours_, base_, ratios_;
};

}  // namespace fenwox::bench
