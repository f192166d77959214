// Figures of a running node, for the load test and the soak benchmark: what
// the kernel says about its process (resident memory and threads from
// /proc/PID/status, open descriptors in /proc/PID/fd) and what the node says
// about itself on its internal port (running tasks on /stackdump, the
// store's bytes and the handles held on its files from the dump on
// /oxeldebug, the activities it lists on /activities), and which of its
// descriptors are connections to a given port.
//
// Readers throw std::runtime_error when a figure cannot be read. Stateless;
// safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "trade_network.h"

namespace fenwox::tests::trade {

struct ProcessFigures {
  int64_t rssKiB = 0;  // VmRSS
  int64_t threads = 0;
  int64_t fds = 0;
};

inline ProcessFigures processFigures(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  if (!status) throw std::runtime_error("cannot read " + dir + "/status");
  ProcessFigures f;
  bool rss = false, threads = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = (f.rssKiB = std::stoll(line.substr(6))) >= 0;
    if (line.starts_with("Threads:")) threads = (f.threads = std::stoll(line.substr(8))) > 0;
  }
  if (!rss || !threads) throw std::runtime_error(dir + "/status lacks VmRSS or Threads");
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++f.fds;
  if (ec) throw std::runtime_error("cannot list " + dir + "/fd: " + ec.message());
  return f;
}

// Descriptors of `pid` that are TCP connections to `port` (on any address).
inline int64_t connectionsTo(pid_t pid, uint16_t port) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(dir + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = remote.rfind(':');
      if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port) {
        inodes.insert("socket:[" + inode + "]");
      }
    }
  }
  int64_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    auto target = std::filesystem::read_symlink(it->path(), linkError);
    if (!linkError && inodes.contains(target.string())) ++n;
  }
  return n;
}

struct NodeReport {
  int64_t tasks = 0;         // running tasks the node lists
  int64_t storeUsed = 0;     // bytes its store holds, cache included
  int64_t storeHandles = 0;  // references to its files beyond those of chunk lists to their chunks
  int64_t activities = 0;    // activities it lists: registered ones and the history of ended ones
  int64_t alive = 0;         // of them, the ones still under way
};

// References held by handles in a dump of the store: each entry's
// references less the chunk lists' references to it (a cached chunk list
// keeps its chunks referenced; that is not a handle).
inline int64_t handlesInStoreDump(const std::string& dump) {
  static const std::regex entry("^<a name=\"([0-9a-f]{64})\">.*?\\] refs=(\\d+) size=");
  static const std::regex chunk("^ +chunk +\\d+: <a href=\"#([0-9a-f]{64})\">");
  std::map<std::string, int64_t> refs, listRefs;
  std::istringstream lines(dump);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, entry)) {
      refs[m[1]] = std::stoll(m[2]);
    } else if (std::regex_search(line, m, chunk)) {
      ++listRefs[m[1]];
    }
  }
  int64_t handles = 0;
  for (const auto& [key, n] : refs) handles += std::max<int64_t>(0, n - listRefs[key]);
  return handles;
}

inline NodeReport nodeReport(uint16_t port) {
  NodeReport r;
  std::smatch m;
  auto [ts, tasks] = curl({url(port, "/stackdump?name=tasks")});
  if (ts != 0 || !std::regex_search(tasks, m, std::regex("^tasks: (\\d+) running"))) {
    throw std::runtime_error("no task count in: " + tasks);
  }
  r.tasks = std::stoll(m[1]);
  auto [ss, store] = curl({url(port, "/oxeldebug")});
  if (ss != 0 || !std::regex_search(store, m, std::regex("Bytes used: (\\d+), locked: \\d+"))) {
    throw std::runtime_error("no store figures in: " + store.substr(0, 500));
  }
  r.storeUsed = std::stoll(m[1]);
  r.storeHandles = handlesInStoreDump(store);
  auto [as, list] = curl({url(port, "/activities")});
  boost::system::error_code ec;
  auto parsed = boost::json::parse(list, ec);
  if (as != 0 || ec || !parsed.is_array()) throw std::runtime_error("no activity list in: " + list.substr(0, 500));
  for (const auto& a : parsed.as_array()) {
    ++r.activities;
    const auto* info = a.is_object() ? a.as_object().if_contains("Info") : nullptr;
    const auto* alive = info && info->is_object() ? info->as_object().if_contains("Alive") : nullptr;
    if (!alive || !alive->is_bool()) throw std::runtime_error("an activity without Alive in: " + list.substr(0, 500));
    if (alive->as_bool()) ++r.alive;
  }
  return r;
}

}  // namespace fenwox::tests::trade
