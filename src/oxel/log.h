// The storage logging switch (`log-oxel` on the command line) and the sink of
// the store's log lines.
//
// The switch is one process-wide atomic flag, off by default; start-up sets
// it. Lines go to the standard line logger unless a test sets another sink.
// All functions are thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/line_logger.h"

namespace fenwox::oxel {

void SetLogOxel(bool on);
bool LogOxel();

// Replaces the sink of storage log lines; nullptr restores standard error.
void SetLogOutput(std::shared_ptr<const base::LineLogger> out);

// Writes one storage log line (regardless of the switch; callers test it).
void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace fenwox::oxel
