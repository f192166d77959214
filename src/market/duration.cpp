/*
 * Reads number-and-unit pairs from left to right and adds them up in nanoseconds: "1h30m" gives
 * 3600e9 + 1800e9.
 */
#include "market/duration.h"

#include <cstdint>
#include <limits>

#include "base/format.h"

namespace fenwox::market {

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return base::fail(base::errorf("invalid duration {}", base::quote(text))); };
  // The loop below would accept an empty text as zero.
  if (text.empty()) return invalid();
  std::string_view s = text;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // A digit on either side of the point is enough: ".5s" and "5.s" pass, "-5s" does not.
    if (!digits) return invalid();
    // The unit runs to the next digit or point, so "1..5s" has an empty unit.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double factor;
    if (unit == "ns") factor = 1;
    else if (unit == "us" || unit == "µs") factor = 1e3L;
    else if (unit == "ms") factor = 1e6L;
    else if (unit == "s") factor = 1e9L;
    else if (unit == "m") factor = 60e9L;
    else if (unit == "h") factor = 3600e9L;
    else if (unit.empty()) return base::fail(base::errorf("missing unit in duration {}", base::quote(text)));
    else return base::fail(base::errorf("unknown unit {} in duration {}", base::quote(unit), base::quote(text)));
    total += value * factor;
    // Checked in each round and before the cast, which is undefined for values beyond int64.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // A fraction of a nanosecond is dropped: "1.5ns" gives 1.
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace fenwox::market
