// RatioReporter: a console reporter that also keeps each run's rate
// (bytes or items per second), so that a benchmark's main can print the
// ratios of its figures to the baselines measured in the same run. With
// --benchmark_repetitions only the medians are kept, under the run's name
// followed by "_median"; `rateOf` finds a figure under either name, also for
// runs timed in real time (whose names end in "/real_time"). Not thread-safe.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace fenwox::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `width`: the column the ratios of printRatio start at.
  explicit RatioReporter(int width = 66) : width_(width) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        name += "_median";
      }
      for (const char* c : {"bytes_per_second", "items_per_second"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end()) rates_[name] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The rate of the benchmark `name` (its median when repeated); 0 when it did not run.
  double rateOf(const std::string& name) const {
    for (const std::string& n : {name + "_median", name + "/real_time_median", name, name + "/real_time"}) {
      if (auto it = rates_.find(n); it != rates_.end()) return it->second;
    }
    return 0.0;
  }

  // The rate of `name` in millions (MB/s for byte rates).
  double megabytesPerSecond(const std::string& name) const { return rateOf(name) / 1e6; }
  // The time per item or byte of `name` in nanoseconds; 0 when it did not run.
  double nanosecondsEach(const std::string& name) const { return rateOf(name) > 0 ? 1e9 / rateOf(name) : 0.0; }

  // Prints "what ratio" with the rate of `a` over that of `b`, when both ran.
  void printRatio(const char* what, const std::string& a, const std::string& b) const {
    if (rateOf(a) > 0 && rateOf(b) > 0) std::printf("%-*s %.3f\n", width_, what, rateOf(a) / rateOf(b));
  }

 private:
  int width_;
  std::map<std::string, double> rates_;
};

}  // namespace fenwox::bench
