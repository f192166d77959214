// The Prometheus text exposition format (version 0.0.4): what /metrics
// answers. A scrape is a list of families, each with its HELP and TYPE
// lines followed by one line per sample:
//
//   # HELP fenwox_trades_started_total Trades started.
//   # TYPE fenwox_trades_started_total counter
//   fenwox_trades_started_total{type="buy",mode="remote"} 1
//
// A histogram family writes, per label set, its cumulative buckets
// (`_bucket` with an `le` label, "+Inf" last), `_sum` and `_count`: each
// is one sample whose `suffix` follows the family's name.
//
// Families and samples are written in the order given; label values are
// escaped (backslash, double quote, line feed), HELP texts likewise
// (backslash, line feed). Values are integers (counts, bytes) or real
// numbers (seconds), written as the shortest text that reads back exactly.
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace fenwox::metrics {

// The Content-Type of an answer in this format.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { counter, gauge, histogram };

// Label names and values, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A sample's value: a count or a real number.
using Value = std::variant<int64_t, double>;

struct Sample {
  Sample() = default;
  Sample(Labels l, Value v, std::string s = {}) : labels(std::move(l)), value(v), suffix(std::move(s)) {}

  Labels labels;
  Value value = int64_t{0};
  std::string suffix;  // after the family's name: "_bucket", "_sum", "_count" of a histogram
};

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::counter;
  std::vector<Sample> samples;
};

// "counter", "gauge" or "histogram".
std::string_view typeName(MetricType t);

// Whether `name` is a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*).
bool validMetricName(std::string_view name);
// Whether `name` is a valid label name ([a-zA-Z_][a-zA-Z0-9_]*, not
// starting with "__", which the format reserves).
bool validLabelName(std::string_view name);

// A label value as it goes between the double quotes.
std::string escapeLabelValue(std::string_view value);
// A HELP text as it goes on its line.
std::string escapeHelp(std::string_view help);

// A value as it is written: an integer in decimal, a real number as the
// shortest text that reads back as it ("0.25", "1e-05"), "+Inf", "-Inf",
// "NaN".
std::string formatValue(const Value& v);

// The families in the text format, each line ended by a line feed.
std::string formatExposition(const std::vector<Family>& families);

}  // namespace fenwox::metrics
