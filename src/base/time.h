// Wall-clock times with their zone offset, and their RFC 3339 text.
//
// `Time` is an instant (nanoseconds since the Unix epoch, UTC) together with
// the zone offset it is shown in, so that a time received from the market
// service prints back exactly as it came. Text form: RFC 3339 with up to nine
// fractional digits, trailing zeros dropped, "Z" for a zero offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fenwox::base {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  int32_t offsetSeconds = 0;  // east of UTC

  // The current time in the local zone.
  static Time now();
  // The instant shown in the local zone.
  static Time local(std::chrono::sys_time<std::chrono::nanoseconds> instant);
  // The instant shown in UTC.
  static Time utc(std::chrono::sys_time<std::chrono::nanoseconds> instant) { return Time{instant, 0}; }

  bool isZero() const { return instant.time_since_epoch().count() == 0 && offsetSeconds == 0; }
  // Instants compare; the zone does not matter.
  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.instant <=> b.instant; }
};

// "2006-01-02T15:04:05.999999999Z07:00" with trailing fractional zeros dropped.
std::string formatRFC3339(const Time& t);
// Parses RFC 3339 ("T" or "t", "Z" or "±hh:mm", up to nine fractional digits).
Result<Time> parseRFC3339(std::string_view text);

// "2006/01/02 15:04:05" in the local zone: the prefix of every log line.
std::string logTimestamp(std::chrono::system_clock::time_point t);

}  // namespace fenwox::base
