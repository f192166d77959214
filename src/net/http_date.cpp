/*
 * Converts between seconds since the epoch and HTTP date text, in UTC both ways, and keeps the
 * current date's text per thread so that it needs no lock.
 */
#include "net/http_date.h"

#include <ctime>

#include <fmt/format.h>

namespace fenwox::net {

std::string formatHTTPDate(int64_t unixSeconds) {
  // Names spelled out rather than strftime's %a and %b, which follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, so 2006 is stored as 106 and January as index 0.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

base::Result<int64_t> parseHTTPDate(std::string_view text) {
  std::string s(text);
  // IMF-fixdate first, then the two obsolete forms browsers may still send.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A fresh tm for each form, so a failed attempt leaves no fields behind.
    struct tm tm {};
    const char* end = strptime(s.c_str(), format, &tm);
    // The form must use up the whole text; anything left over rejects it.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return base::fail(base::errorf("invalid HTTP date {}", s));
}

const std::string& currentHTTPDate() {
  thread_local time_t cachedAt = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedAt) {
    cached = formatHTTPDate(now);
    cachedAt = now;
  }
  // The reference is to this thread's text, which a later call may overwrite.
  return cached;
}

}  // namespace fenwox::net
