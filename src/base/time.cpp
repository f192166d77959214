#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace fenwox::base {

using namespace std::chrono;

namespace {

int32_t localOffsetAt(sys_seconds s) {
  time_t tt = static_cast<time_t>(s.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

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

Time Time::now() { return local(time_point_cast<nanoseconds>(system_clock::now())); }

Time Time::local(sys_time<nanoseconds> instant) {
  return Time{instant, localOffsetAt(floor<seconds>(instant))};
}

std::string formatRFC3339(const Time& t) {
  auto shown = t.instant + seconds(t.offsetSeconds);
  auto day = floor<days>(shown);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{shown - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.offsetSeconds == 0) {
    out += "Z";
  } else {
    int32_t off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(errorf("parsing time {}: not an RFC 3339 time", fmt::format("\"{}\"", s))); };
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return bad();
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
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; refuse what lies beyond.
  auto secs = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (secs.time_since_epoch().count() > kLimit || secs.time_since_epoch().count() < -kLimit) {
    return fail(errorf("parsing time \"{}\": year out of range", s));
  }
  return Time{time_point_cast<nanoseconds>(secs) + nanoseconds(nanos), offset};
}

std::string logTimestamp(system_clock::time_point t) {
  time_t tt = system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace fenwox::base
