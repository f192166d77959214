// Durations on the command line: a sequence of decimal numbers, each with a
// unit, such as "60s", "10m", "1h30m", "1.5s" or "250ms" (units ns, us, ms,
// s, m, h). Pure; thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace fenwox::market {

// Errors: "invalid duration \"x\"", "unknown unit \"d\" in duration \"1d\"".
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace fenwox::market
