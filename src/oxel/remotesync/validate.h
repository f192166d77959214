// Validation of a SyncInfo received from a peer, before anything uses it:
// the shuffler and the transfer rely on sizes in 0..131072, a permutation of
// 0..n-1, and a bounded chunk count.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "oxel/remotesync/sync_info.h"

namespace fenwox::oxel::remotesync {

// The most chunks a buyer announces for one work file: the usual limit for a
// received chunk list.
inline constexpr size_t kMaxAnnouncedChunks = 98304;

// The longest permutation a transfer accepts (a buyer sends 256); the ring of
// a transfer holds that many chunk references.
inline constexpr size_t kMaxPermutationLength = 65536;

struct SyncInfoLimits {
  size_t maxChunks;
  size_t maxPermutationLength = kMaxPermutationLength;
};

// Success, or "invalid sync info: <fault>" naming the first fault found: a
// size outside 0..131072, too many chunks, an empty, too long or broken
// permutation.
base::Result<void> ValidateSyncInfo(const SyncInfo& s, const SyncInfoLimits& limits);

// ParseSyncInfoJSON followed by ValidateSyncInfo.
base::Result<SyncInfo> DecodeSyncInfo(std::string_view json, const SyncInfoLimits& limits);

}  // namespace fenwox::oxel::remotesync
