// Reading a scrape back: the value of one series in text exposition format,
// for tests and tools that check what /metrics says. Pure functions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fenwox::metrics {

// The value text of the sample line that starts with `series` exactly (the
// name and, if any, the labels as written: `fenwox_x_total{mode="plain"}`),
// or nothing if there is no such line.
inline std::optional<std::string> sampleText(std::string_view text, std::string_view series) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(series) || line.size() <= series.size() + 1 || line[series.size()] != ' ') continue;
    return std::string(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// The value of that line, or nothing if there is none or its value is not
// an integer.
inline std::optional<int64_t> sampleValue(std::string_view text, std::string_view series) {
  auto value = sampleText(text, series);
  if (!value) return std::nullopt;
  size_t used = 0;
  try {
    int64_t v = std::stoll(*value, &used);
    if (used == value->size()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The same for a value in any number form ("0.25", "1e-05", "+Inf").
inline std::optional<double> sampleNumber(std::string_view text, std::string_view series) {
  auto value = sampleText(text, series);
  if (!value || value->empty()) return std::nullopt;
  char* used = nullptr;
  double v = std::strtod(value->c_str(), &used);
  if (used != value->c_str() + value->size()) return std::nullopt;
  return v;
}

}  // namespace fenwox::metrics
