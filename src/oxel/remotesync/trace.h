// The trace switch of the chunked transfer: off by default, and nothing in
// the program turns it on; a developer does, to follow a transfer in the log.
// Trace lines go to the process's standard log. Thread-safe.
#pragma once

#include <atomic>

#include <fmt/format.h>

#include "base/line_logger.h"

namespace fenwox::oxel::remotesync {

inline std::atomic<bool> traceSwitch{false};

inline void SetTrace(bool on) { traceSwitch.store(on, std::memory_order_relaxed); }
inline bool Trace() { return traceSwitch.load(std::memory_order_relaxed); }

template <typename... Args>
void tracef(fmt::format_string<Args...> f, Args&&... args) {
  if (Trace()) base::logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace fenwox::oxel::remotesync
