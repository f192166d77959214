// The CPU time a running process has used (user and system, from
// /proc/<pid>/stat), and the sum of the market's request counters in a
// /metrics answer: the two figures a benchmark divides by the trades it
// made. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fenwox::bench {

// Seconds of CPU `pid` used so far (utime + stime); throws
// std::runtime_error when the process is gone.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
  // The command name (field 2) is in parentheses and may hold blanks: the
  // fields are counted from the last ')', which is followed by field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The sum of every fenwox_market_requests_total sample (all routes and
// statuses) in a Prometheus text answer; -1 when it has none.
inline double marketRequests(const std::string& metricsText) {
  std::istringstream lines(metricsText);
  double sum = 0;
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("fenwox_market_requests_total")) continue;
    auto blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    sum += std::stod(line.substr(blank + 1));
    found = true;
  }
  return found ? sum : -1;
}

}  // namespace fenwox::bench
