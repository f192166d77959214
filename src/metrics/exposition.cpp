/*
 * Renders metric families as text and supplies the name checks and escaping that go with it.
 * formatExposition escapes help texts and label values itself but writes names as they are, so
 * callers must have passed those through validMetricName and validLabelName first.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <iterator>

namespace fenwox::metrics {

namespace {

// Explicit ASCII ranges keep the result independent of the locale, and the bytes of a UTF-8 letter
// such as "ü" fail.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// Backslash and line feed always; the double quote only inside label values.
std::string escape(std::string_view s, bool quote) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so a backslash added here is not escaped again: a backslash and an
  // "n" become two backslashes and an "n".
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view typeName(MetricType t) { return t == MetricType::counter ? "counter" : "gauge"; }

bool validMetricName(std::string_view name) {
  // The empty check must come first, as name[0] is read next. A colon is allowed here but not in
  // label names.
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
  // Appends to the same string as the += calls below, so both kinds of output stay in order.
  auto to = std::back_inserter(out);
  for (const Family& f : families) {
    fmt::format_to(to, "# HELP {} {}\n# TYPE {} {}\n", f.name, escapeHelp(f.help), f.name, typeName(f.type));
    for (const Sample& s : f.samples) {
      out += f.name;
      // A sample without labels gets no braces at all, as in "a_bytes -5".
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          fmt::format_to(to, "{}{}=\"{}\"", i == 0 ? "" : ",", s.labels[i].first, escapeLabelValue(s.labels[i].second));
        }
        out += '}';
      }
      fmt::format_to(to, " {}\n", s.value);
    }
  }
  return out;
}

}  // namespace fenwox::metrics
