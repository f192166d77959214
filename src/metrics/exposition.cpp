/*
 * Renders metric families as Prometheus text and supplies the name checks and escaping that go
 * with it. formatExposition walks families and samples in the given order, sending each value
 * through formatValue and each label value or HELP text through the shared escape. Names are
 * written as given; Registry checks them with the two valid functions when a series is registered.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace fenwox::metrics {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale, and the bytes of a non-ASCII
// letter fall outside them.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// Backslash and line feed always; the double quote only inside label values.
std::string escape(std::string_view s, bool quote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        // In a HELP text the quote is copied unchanged, as nothing encloses that text.
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::counter: return "counter";
    case MetricType::gauge: return "gauge";
    case MetricType::histogram: return "histogram";
  }
  return "untyped";
}

std::string formatValue(const Value& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return fmt::format("{}", *i);
  double d = std::get<double>(v);
  // NaN and the infinities are taken out first because fmt would write them as "nan" and "inf",
  // not in the spelling the format uses.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

bool validMetricName(std::string_view name) {
  if (name.empty() || !(nameStart(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!nameChar(c) && c != ':') return false;
  }
  return true;
}

bool validLabelName(std::string_view name) {
  if (name.empty() || !nameStart(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!nameChar(c)) return false;
  }
  return true;
}

std::string escapeLabelValue(std::string_view value) { return escape(value, true); }
std::string escapeHelp(std::string_view help) { return escape(help, false); }

std::string formatExposition(const std::vector<Family>& families) {
  std::string out;
  auto to = std::back_inserter(out);
  for (const Family& f : families) {
    fmt::format_to(to, "# HELP {} {}\n# TYPE {} {}\n", f.name, escapeHelp(f.help), f.name, typeName(f.type));
    for (const Sample& s : f.samples) {
      out += f.name;
      out += s.suffix;
      // Without labels the braces are left out too, so the line reads "a_bytes -5".
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          fmt::format_to(to, "{}{}=\"{}\"", i == 0 ? "" : ",", s.labels[i].first, escapeLabelValue(s.labels[i].second));
        }
        out += '}';
      }
      fmt::format_to(to, " {}\n", formatValue(s.value));
    }
  }
  return out;
}

}  // namespace fenwox::metrics
