// Registry: the counters, gauges and histograms of one process (or of one
// service or test), and the scrape that lists them in the text exposition
// format.
//
// A family (name, HELP, TYPE) is created by its first registration; every
// later registration under the name must give the same type and help.
// Within a family each label set is one sample: `counter` and `gauge` hand
// out the one Counter or Gauge of that label set (the same object on every
// call, valid as long as the registry), so code looks a counter up once
// and bumps it on the data path without the registry. `gaugeFunc` adds a
// gauge whose value is read at scrape time (the store's usage, a server's
// connections) for as long as the returned Registration lives; several
// functions under one label set are summed (two servers on one port kind).
// `histogram` hands out the Histogram of a label set; every label set of a
// family has the family's bounds. `collector` adds a function that makes
// whole families at scrape time (figures read together from one source,
// such as the process's from /proc), listed after the registered families;
// its names must not be registered otherwise.
// Families and samples are listed in the order of their registration.
// Misuse (a bad name, a type, help or bounds that differ, a label set of a
// function that is also a counter, an "le" label on a histogram) is a fault.
//
// `processRegistry()` is the node's: what /metrics shows. Thread-safety:
// every operation may be called from any task; a scrape holds the
// registry's lock while it calls the gauge functions and collectors, so
// those must not register anything.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/counter.h"
#include "metrics/exposition.h"
#include "metrics/histogram.h"

namespace fenwox::metrics {

class Registry;

// Keeps a gauge function registered; unregisters it when destroyed.
// Move-only. The registry must outlive it.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  // Unregisters now (idempotent).
  void reset();

 private:
  friend class Registry;
  Registration(Registry* registry, uint64_t id) : registry_(registry), id_(id) {}
  Registry* registry_ = nullptr;
  uint64_t id_ = 0;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The counter of `labels` in the counter family `name`.
  Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
  // The gauge of `labels` in the gauge family `name`.
  Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
  // A gauge of `labels` in the gauge family `name` whose value is `read()`
  // at each scrape, until the Registration goes.
  [[nodiscard]] Registration gaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                                       std::function<int64_t()> read);
  // The histogram of `labels` in the histogram family `name`, with the
  // family's bucket bounds `bounds`.
  Histogram& histogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                       const Labels& labels = {});
  // Families made by `collect()` at each scrape, until the Registration goes.
  [[nodiscard]] Registration collector(std::function<std::vector<Family>()> collect);

  // Every family with its current samples.
  std::vector<Family> collect() const;
  // collect() in the text exposition format.
  std::string text() const { return formatExposition(collect()); }

 private:
  friend class Registration;

  struct Series {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::map<uint64_t, std::function<int64_t()>> functions;  // by registration id
  };
  struct FamilyEntry {
    std::string name, help;
    MetricType type;
    std::deque<Series> series;  // in registration order
  };

  // The series of `labels` in family `name`, created if new (mutex_ held).
  Series& series(std::string_view name, std::string_view help, MetricType type, const Labels& labels);
  void unregister(uint64_t id);

  mutable std::mutex mutex_;
  std::deque<FamilyEntry> families_;                // GUARDED_BY(mutex_), in registration order
  std::map<uint64_t, Series*> functionSeries_;      // GUARDED_BY(mutex_)
  std::map<uint64_t, std::function<std::vector<Family>()>> collectors_;  // GUARDED_BY(mutex_), by id
  uint64_t nextId_ = 1;                             // GUARDED_BY(mutex_)
};

// The process's registry: what the node's /metrics answers.
Registry& processRegistry();

}  // namespace fenwox::metrics
