/*
 * Renders the byte counts as one line of text for people to read.
 */
#include "oxel/usage_info.h"

#include <fmt/format.h>

namespace fenwox::oxel {

namespace {
// Adding 1023 first rounds up: 0 stays 0, 1 gives 1, 1025 gives 2.
int64_t kib(int64_t bytes) { return (bytes + 1023) / 1024; }
}  // namespace

std::string UsageInfo::String() const {
  return fmt::format("{} of {} kb used with {} kb locked", kib(Used), kib(Capacity), kib(Locked));
}

}  // namespace fenwox::oxel
