/*
 * Keeps the families and their series, hands out the objects that code updates, and gathers their
 * values for a scrape. Registering goes through series, which finds or creates the entry for a
 * name and label set; the caller then fills in the one kind of source that entry has. collect
 * later reads each source under the same mutex and appends what the collectors make. Callbacks are
 * tied to a Registration, whose id leads unregister back to the function to remove.
 */
#include "metrics/registry.h"

#include "base/fault.h"
#include "base/format.h"

namespace fenwox::metrics {

namespace {

// A histogram's samples: its cumulative buckets, its sum and its count.
void appendHistogram(std::vector<Sample>& out, const Labels& labels, const Histogram& h) {
  // One snapshot serves all the samples, so the "+Inf" bucket and "_count" agree even while other
  // threads observe.
  Histogram::Snapshot snap = h.snapshot();
  const std::vector<double>& bounds = h.bounds();
  for (size_t i = 0; i <= bounds.size(); ++i) {
    Labels bucket = labels;
    // The index one past the last bound is the "+Inf" bucket. "le" goes after the series' own
    // labels.
    bucket.emplace_back("le", i < bounds.size() ? formatValue(bounds[i]) : "+Inf");
    out.push_back(Sample{std::move(bucket), static_cast<int64_t>(snap.cumulative[i]), "_bucket"});
  }
  out.push_back(Sample{labels, snap.sum, "_sum"});
  out.push_back(Sample{labels, static_cast<int64_t>(snap.count), "_count"});
}

}  // namespace

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The registration held so far is given up first; overwriting its id would leave its function
    // registered with nothing to remove it.
    reset();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Registration::reset() {
  // The pointer is cleared before the call, so a second reset, or the destructor after a reset,
  // does nothing.
  if (registry_ != nullptr) std::exchange(registry_, nullptr)->unregister(id_);
}

Registry::Series& Registry::series(std::string_view name, std::string_view help, MetricType type,
                                   const Labels& labels) {
  if (!validMetricName(name)) base::fault("invalid metric name {}", base::quote(name));
  for (const auto& [label, value] : labels) {
    if (!validLabelName(label)) base::fault("invalid label name {} of metric {}", base::quote(label), name);
  }
  FamilyEntry* family = nullptr;
  for (auto& f : families_) {
    if (f.name == name) family = &f;
  }
  if (family == nullptr) {
    // families_ and each family's series are deques because adding at the end leaves references to
    // existing elements valid. functionSeries_ keeps pointers to Series, which a growing vector
    // would break.
    family = &families_.emplace_back(FamilyEntry{std::string(name), std::string(help), type, {}});
  } else if (family->type != type || family->help != help) {
    base::fault("metric {} registered again with another type or help", name);
  }
  for (auto& s : family->series) {
    // Labels compare as an ordered list, so the same pairs in another order make a separate
    // series.
    if (s.labels == labels) return s;
  }
  Series& s = family->series.emplace_back();
  s.labels = labels;
  return s;
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mutex_);
  Series& s = series(name, help, MetricType::counter, labels);
  // Only the first call creates the counter; later calls find it and return the same object.
  if (!s.counter) s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mutex_);
  Series& s = series(name, help, MetricType::gauge, labels);
  // A gauge is either set directly or read through functions. This check and its counterpart in
  // gaugeFunc keep the two apart, so collect never has to choose between them.
  if (!s.functions.empty()) base::fault("gauge {} is read through functions already", name);
  if (!s.gauge) s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                               const Labels& labels) {
  for (const auto& [label, value] : labels) {
    // The bucket's own label.
    if (label == "le") base::fault("histogram {} cannot take the label \"le\"", name);
  }
  std::lock_guard lock(mutex_);
  Series& s = series(name, help, MetricType::histogram, labels);
  if (!s.histogram) {
    // A new label set must share the bounds of its family, so it is compared with the histograms
    // already there. The series just created is in this list too, but has no histogram yet and is
    // passed over.
    for (const auto& f : families_) {
      if (f.name != name) continue;
      for (const auto& other : f.series) {
        if (other.histogram && other.histogram->bounds() != bounds) {
          base::fault("histogram {} registered again with other bounds", name);
        }
      }
    }
    s.histogram = std::make_unique<Histogram>(bounds);
  } else if (s.histogram->bounds() != bounds) {
    base::fault("histogram {} registered again with other bounds", name);
  }
  return *s.histogram;
}

Registration Registry::collector(std::function<std::vector<Family>()> collect) {
  std::lock_guard lock(mutex_);
  // Collectors and gauge functions draw ids from the same sequence, so an id belongs to at most
  // one of the two maps.
  uint64_t id = nextId_++;
  collectors_.emplace(id, std::move(collect));
  return Registration(this, id);
}

Registration Registry::gaugeFunc(std::string_view name, std::string_view help, const Labels& labels,
                                 std::function<int64_t()> read) {
  std::lock_guard lock(mutex_);
  Series& s = series(name, help, MetricType::gauge, labels);
  if (s.gauge) base::fault("gauge {} is set directly already", name);
  uint64_t id = nextId_++;
  s.functions.emplace(id, std::move(read));
  functionSeries_.emplace(id, &s);
  return Registration(this, id);
}

// Waits for a scrape in progress, as collect holds the mutex while it runs the callbacks. Once
// this returns, the function is not called again and what it refers to may go. A callback must not
// drop a registration of the same registry, since the mutex is not recursive.
void Registry::unregister(uint64_t id) {
  std::lock_guard lock(mutex_);
  collectors_.erase(id);
  auto it = functionSeries_.find(id);
  if (it == functionSeries_.end()) return;
  // The series itself stays, so a function registered again under these labels takes its old place
  // in the listing.
  it->second->functions.erase(id);
  functionSeries_.erase(it);
}

std::vector<Family> Registry::collect() const {
  std::lock_guard lock(mutex_);
  std::vector<Family> out;
  out.reserve(families_.size());
  for (const auto& f : families_) {
    Family& family = out.emplace_back(Family{f.name, f.help, f.type, {}});
    for (const auto& s : f.series) {
      if (s.histogram) {
        appendHistogram(family.samples, s.labels, *s.histogram);
        continue;
      }
      int64_t value = 0;
      if (s.counter) {
        value = static_cast<int64_t>(s.counter->value());
      } else if (s.gauge) {
        value = s.gauge->value();
      } else if (s.functions.empty()) {
        continue;  // a function gauge whose registrations have all gone
      } else {
        // With two functions that return 3 and 4, the sample is 7.
        for (const auto& [id, read] : s.functions) value += read();
      }
      family.samples.push_back(Sample{s.labels, value});
    }
  }
  for (const auto& [id, collect] : collectors_) {
    // These families are appended as they come, with no merging into a registered family of the
    // same name.
    for (Family& f : collect()) out.push_back(std::move(f));
  }
  return out;
}

Registry& processRegistry() {
  // Built on the first call; the language makes that initialisation safe when several threads
  // arrive at once.
  static Registry registry;
  return registry;
}

}  // namespace fenwox::metrics
