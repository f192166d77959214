// UsageInfo: a snapshot of a bounded store's byte counts, all in the store's
// storage-size measure. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace fenwox::oxel {

struct UsageInfo {
  int64_t Used = 0;      // bytes the store holds
  int64_t Capacity = 0;  // the store's maximum
  int64_t Locked = 0;    // bytes held by entries with at least one reference

  // "%d of %d kb used with %d kb locked", each count rounded up to KiB.
  std::string String() const;

  friend bool operator==(const UsageInfo&, const UsageInfo&) = default;
};

}  // namespace fenwox::oxel
