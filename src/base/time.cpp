/*
 * Converts between instants, calendar dates and text. Formatting adds the zone offset to the
 * seconds, splits the sum into a day count and a second of the day, and turns the day into a date;
 * parsing runs the same path backwards and subtracts the offset. Local offsets come from the C
 * library's localtime_r. Where an instant or a difference does not fit 64-bit nanoseconds, the
 * result saturates instead of wrapping.
 */
#include "base/time.h"

#include <ctime>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace fenwox::base {

using namespace std::chrono;

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and
// back; exact for every 64-bit day count (H. Hinnant's civil algorithms).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from 1 March, so January and February belong to the year before and the leap
  // day falls at the year's end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives -400 / 400
  // = -1, not era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                     // [0, 399]
  // (153 * m + 2) / 5 gives the days before each month counted from March: 0, 31, 61, 92 and so
  // on.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;             // [0, 146096]
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the era is 4 and doe is 135080, so the sum is 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                  // [0, 146096]
  // The corrections take out leap days before dividing by 365. On the last day of an era, 146096 -
  // 100 + 4 - 1 = 145999 gives year 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so they get their
  // calendar year back here.
  return Civil{yoe + era * 400 + (month <= 2), month, day};
}

bool isLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Rounds down for negative values too: second -1 belongs to day -1, at second 86399 of that day.
// Plain division would give day 0 and a negative time.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

int32_t localOffsetAt(int64_t seconds) {
  time_t tt = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Writes out only on success; a range past the end of the text counts as a mismatch.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

sys_time<nanoseconds> Instant::sysTime() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t ns;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, int64_t{nanos}, &ns)) {
    // -kMax - 1 is the smallest 64-bit value; the sign of the seconds picks the end.
    ns = seconds < 0 ? -kMax - 1 : kMax;
  }
  return sys_time<nanoseconds>(nanoseconds(ns));
}

nanoseconds operator-(const Instant& a, const Instant& b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t secs, ns;
  // The nanosecond part may be negative and borrows from the seconds: 2.1 s minus 1.9 s is 1 s
  // plus -800000000 ns, which is 200000000 ns.
  if (__builtin_sub_overflow(a.seconds, b.seconds, &secs) || __builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{a.nanos} - b.nanos, &ns)) {
    return nanoseconds(a < b ? -kMax - 1 : kMax);
  }
  return nanoseconds(ns);
}

Time Time::now() { return local(system_clock::now()); }

Time Time::local(Instant instant) { return Time{instant, localOffsetAt(instant.seconds)}; }

std::string formatRFC3339(const Time& t) {
  // Instant 0 at offset -3600 becomes -3600, which is day -1 and second 82800:
  // 1969-12-31T23:00:00-01:00.
  int64_t shown = t.instant.seconds + t.offsetSeconds;
  int64_t days = floorDiv(shown, kSecondsPerDay);
  int64_t secOfDay = shown - days * kSecondsPerDay;
  Civil date = civilFromDays(days);
  // Four digits; a year before 0000 gets its sign, one after 9999 its fifth digit.
  std::string out = date.year < 0 ? fmt::format("{:05}", date.year) : fmt::format("{:04}", date.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, secOfDay / 3600,
                 secOfDay / 60 % 60, secOfDay % 60);
  if (t.instant.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and ends as
    // ".005".
    std::string f = fmt::format("{:09}", t.instant.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.offsetSeconds == 0) {
    out += "Z";
  } else {
    int32_t off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is already kept apart; dividing a negative offset would put a minus into both hours
    // and minutes.
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(errorf("parsing time {}: not an RFC 3339 time", fmt::format("\"{}\"", s))); };
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index, and the chain stops at the first
  // mismatch, so indices up to 18 exist when they are read.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  // The month is checked before daysInMonth uses it as a table index. A leap second written as 60
  // is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped without rounding.
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" gives 25, then seven factors of ten make
    // 250000000.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // A zone east of UTC is ahead of it, so its offset is subtracted: 01:00+01:00 is 00:00Z.
  int64_t secs = daysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + se - offset;
  return Time{Instant(secs, nanos), offset};
}

std::string logTimestamp(system_clock::time_point t) {
  time_t tt = system_clock::to_time_t(t);
  struct tm tm {};
  // localtime_r fills the caller's own struct, so threads logging at once share no result buffer.
  localtime_r(&tt, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace fenwox::base
