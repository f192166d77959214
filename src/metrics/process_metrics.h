// The process's own figures in the Prometheus conventions, for /metrics:
//
//   process_cpu_seconds_total      user and system CPU time, in seconds
//   process_resident_memory_bytes  resident memory
//   process_open_fds               open file descriptors
//   process_start_time_seconds     start time, seconds since the Unix epoch
//
// Read from /proc at each scrape (one read of each file, no state kept); a
// figure whose source cannot be read is left out. Thread-safe.
#pragma once

#include <vector>

#include "metrics/exposition.h"
#include "metrics/registry.h"

namespace fenwox::metrics {

// The four families above, as they are now.
std::vector<Family> processFamilies();

// Lists processFamilies() in `registry`'s scrapes while the registration lives.
[[nodiscard]] Registration watchProcess(Registry& registry);

}  // namespace fenwox::metrics
