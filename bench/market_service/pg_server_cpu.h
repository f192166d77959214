// The PostgreSQL server behind a connection, as the processes benchmark sees
// it: its postmaster's pid (when the server runs on this machine), the CPU
// time the server has used (the postmaster, its live backends and helpers,
// and the children it has reaped), and pinning it to cores of its own, so
// that the market processes' cores are not shared with it. Stateless; safe
// from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "market/pg.h"
#include "support/process_cpu.h"

namespace fenwox::bench {

// Fields 3 and up of /proc/<pid>/stat (field 3 first), or none when the
// process is gone.
inline std::optional<std::vector<std::string>> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> out;
  for (std::string f; fields >> f;) out.push_back(std::move(f));
  return out;
}

// The pid of the postmaster serving `c`, or none when that server does not
// run on this machine (or is not visible from here).
inline std::optional<pid_t> pgServerPid(market::PgConnection& c) {
  auto r = c.exec("SELECT pg_backend_pid()");
  if (!r || r->rows() != 1) return std::nullopt;
  auto backend = statFields(static_cast<pid_t>(r->int64(0, 0)));
  if (!backend || backend->size() < 2) return std::nullopt;
  pid_t parent = static_cast<pid_t>(std::stol((*backend)[1]));  // field 4, ppid
  std::ifstream comm("/proc/" + std::to_string(parent) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name != "postgres") return std::nullopt;
  return parent;
}

// The postmaster's live children.
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
  for (long child; in >> child;) out.push_back(static_cast<pid_t>(child));
  return out;
}

// Seconds of CPU the server has used so far: the postmaster's own and its
// reaped children's (utime, stime, cutime, cstime), and its live children's.
inline double serverCpuSeconds(pid_t postmaster) {
  auto f = statFields(postmaster);
  if (!f || f->size() < 15) return 0;
  double ticks = 0;
  for (size_t i = 11; i <= 14; ++i) ticks += std::stod((*f)[i]);  // fields 14 to 17
  double seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (pid_t child : childrenOf(postmaster)) {
    try {
      seconds += cpuSeconds(child);
    } catch (const std::exception&) {  // ended meanwhile: counted with the reaped ones
    }
  }
  return seconds;
}

// Pins the server (the postmaster, which its new backends inherit, and its
// present children) to `cores` ("4-7"); false when taskset failed.
inline bool pinServer(pid_t postmaster, const std::string& cores) {
  auto pin = [&](pid_t p) { return std::system(fmt::format("taskset -pc {} {} >/dev/null 2>&1", cores, p).c_str()) == 0; };
  for (pid_t child : childrenOf(postmaster)) (void)pin(child);  // one may have ended meanwhile
  return pin(postmaster);
}

}  // namespace fenwox::bench
