/*
 * Turns what Linux reports under /proc about the running process into metric families.
 * processFamilies gathers the raw texts through small helpers that return an empty optional on
 * failure, and adds a family only when all its inputs are there. Times arrive in clock ticks and
 * memory in pages, so sysconf supplies the factors for seconds and bytes. watchProcess hands the
 * function itself to the registry, which calls it anew at each scrape.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace fenwox::metrics {

namespace {

std::optional<std::string> readWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Reads up to the end of the stream without asking for a size first, since files under /proc
  // commonly report a size of zero.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// /proc/self/stat's fields from the third on: the second (the command) is
// in parentheses and may hold spaces, so the fields start after the last ")".
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> out;
  // The search runs from the right because the command may itself contain a ")". Without any
  // parenthesis the list stays empty, and every field lookup then fails.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  std::string_view rest = stat.substr(close + 1);
  size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) ++at;
    size_t end = rest.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = rest.size();
    // After a trailing separator nothing is left to cut, and this test keeps an empty field out of
    // the list.
    if (end > at) out.push_back(rest.substr(at, end - at));
    at = end;
  }
  return out;
}

std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x" stops early and is refused, as are an empty text and a
  // number too large for 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<uint64_t> bootTime() {
  auto stat = readWhole("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream lines(*stat);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("btime ")) return number(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

std::optional<int64_t> openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int64_t n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips the entries "." and ".."; the others are named after descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // not the directory's own descriptor, open only while counting
}

Family gaugeOf(const char* name, const char* help, MetricType type, Value v) {
  return Family{name, help, type, {Sample{{}, v, ""}}};
}

}  // namespace

std::vector<Family> processFamilies() {
  std::vector<Family> out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const int64_t page = sysconf(_SC_PAGESIZE);
  auto stat = readWhole("/proc/self/stat");
  // Fields 14 and 15 (user and system time), 22 (start, in ticks after
  // boot) and 24 (resident pages), counted from 1: here from index 0 = field 3.
  std::vector<std::string_view> f = stat ? statFields(*stat) : std::vector<std::string_view>{};
  // Takes the field number counted from 1, which must be at least 3. Field 14 is index 11, so the
  // list needs at least 12 entries; a shorter one gives no value.
  auto field = [&](size_t n) { return f.size() > n - 3 ? number(f[n - 3]) : std::nullopt; };
  auto utime = field(14), stime = field(15), start = field(22), rss = field(24);
  // sysconf returns -1 on failure, so the test on ticks keeps a meaningless divisor out. With 100
  // ticks a second, 250 user and 50 system ticks make 3 seconds.
  if (utime && stime && ticks > 0) {
    out.push_back(gaugeOf("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                          MetricType::counter, static_cast<double>(*utime + *stime) / ticks));
  }
  if (rss) {
    out.push_back(gaugeOf("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::gauge,
                          static_cast<int64_t>(*rss) * page));
  }
  if (auto fds = openDescriptors()) {
    out.push_back(gaugeOf("process_open_fds", "Number of open file descriptors.", MetricType::gauge, *fds));
  }
  // The start is counted from boot, so the boot time is added: at 100 ticks a second, a start of
  // 500 lies 5 seconds after it.
  if (auto boot = bootTime(); boot && start && ticks > 0) {
    out.push_back(gaugeOf("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                          MetricType::gauge, static_cast<double>(*boot) + static_cast<double>(*start) / ticks));
  }
  return out;
}

Registration watchProcess(Registry& registry) { return registry.collector(processFamilies); }

}  // namespace fenwox::metrics
