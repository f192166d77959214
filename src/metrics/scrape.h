// Reading a scrape back: the value of one series in text exposition format,
// for tests and tools that check what /metrics says. A pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fenwox::metrics {

// The value of the sample line that starts with `series` exactly (the name
// and, if any, the labels as written: `fenwox_x_total{mode="plain"}`), or
// nothing if there is no such line or its value is not an integer.
inline std::optional<int64_t> sampleValue(std::string_view text, std::string_view series) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(series) || line.size() <= series.size() + 1 || line[series.size()] != ' ') continue;
    std::string value(line.substr(series.size() + 1));
    size_t used = 0;
    try {
      int64_t v = std::stoll(value, &used);
      if (used == value.size()) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace fenwox::metrics
