// Wall-clock times with their zone offset, and their RFC 3339 text.
//
// `Time` is an instant on the UTC time line together with the zone offset it
// is shown in, so that a time received from the market service prints back
// exactly as it came. The instant is whole seconds since the Unix epoch plus
// the nanoseconds into that second, which holds every RFC 3339 year (0000 to
// 9999) to the nanosecond. Text form: RFC 3339 with up to nine fractional
// digits, trailing zeros dropped, "Z" for a zero offset.
//
// A Time that was never set is the zero time 0001-01-01T00:00:00Z, the value
// the market service writes for "never"; `isZero` tells it.
// Plain values; thread-safe as values are.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace fenwox::base {

// A point on the UTC time line: seconds since 1970-01-01T00:00:00Z (negative
// before) and 0..999999999 nanoseconds into that second. Converts implicitly
// from the system clock's time points and moves by chrono durations.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;

  constexpr Instant() = default;
  // `nanos` may be any value; it is carried into the seconds.
  constexpr Instant(int64_t s, int64_t ns)
      : seconds(s + floorDiv(ns)), nanos(static_cast<int32_t>(ns - floorDiv(ns) * kNanosPerSecond)) {}
  template <typename Duration>
    requires std::is_integral_v<typename Duration::rep>
  constexpr Instant(std::chrono::sys_time<Duration> t) : Instant(0, 0) {  // NOLINT: implicit on purpose
    *this += t.time_since_epoch();
  }

  // The system clock's time point (nanoseconds hold the years 1678 to 2261;
  // beyond them the result saturates).
  std::chrono::sys_time<std::chrono::nanoseconds> sysTime() const;

  // As with chrono time points, the result must fit the 64-bit seconds.
  template <typename Rep, typename Period>
    requires std::is_integral_v<Rep>
  constexpr Instant& operator+=(std::chrono::duration<Rep, Period> d) {
    auto whole = std::chrono::floor<std::chrono::seconds>(d);
    auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    *this = Instant(seconds + whole.count(), nanos + rest.count());
    return *this;
  }
  template <typename Rep, typename Period>
    requires std::is_integral_v<Rep>
  constexpr Instant& operator-=(std::chrono::duration<Rep, Period> d) {
    return *this += -d;
  }
  template <typename Rep, typename Period>
  friend constexpr Instant operator+(Instant a, std::chrono::duration<Rep, Period> d) {
    return a += d;
  }
  template <typename Rep, typename Period>
  friend constexpr Instant operator-(Instant a, std::chrono::duration<Rep, Period> d) {
    return a -= d;
  }
  // The distance from b to a; saturates where nanoseconds cannot hold it (292 years).
  friend std::chrono::nanoseconds operator-(const Instant& a, const Instant& b);

  friend constexpr bool operator==(const Instant&, const Instant&) = default;
  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

 private:
  static constexpr int64_t kNanosPerSecond = 1000000000;
  static constexpr int64_t floorDiv(int64_t ns) {
    return ns >= 0 ? ns / kNanosPerSecond : -((-(ns + 1)) / kNanosPerSecond) - 1;
  }
};

struct Time {
  // 0001-01-01T00:00:00Z: the instant of a Time that was never set.
  static constexpr Instant kZeroInstant{-62135596800, 0};

  Instant instant = kZeroInstant;
  int32_t offsetSeconds = 0;  // east of UTC

  // The current time in the local zone.
  static Time now();
  // The instant shown in the local zone.
  static Time local(Instant instant);
  // The instant shown in UTC.
  static Time utc(Instant instant) { return Time{instant, 0}; }

  // The zero time 0001-01-01T00:00:00Z (in any zone): never set.
  bool isZero() const { return instant == kZeroInstant; }
  // Instants compare; the zone does not matter.
  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.instant <=> b.instant; }
};

// "2006-01-02T15:04:05.999999999Z07:00" with trailing fractional zeros dropped.
// A year beyond 0000..9999 (reachable only by arithmetic) is written with
// its sign or fifth digit, which no RFC 3339 reader takes.
std::string formatRFC3339(const Time& t);
// Parses RFC 3339 ("T" or "t", "Z" or "±hh:mm", up to nine fractional digits,
// further digits ignored), for every year 0000 to 9999.
Result<Time> parseRFC3339(std::string_view text);

// "2006/01/02 15:04:05" in the local zone: the prefix of every log line.
std::string logTimestamp(std::chrono::system_clock::time_point t);

}  // namespace fenwox::base
