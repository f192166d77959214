/*
 * Checks a SyncInfo against limits on its chunk count, chunk sizes and permutation, and stops at
 * the first violation. DecodeSyncInfo parses JSON and then runs the same check, so its result has
 * passed both.
 */
#include "oxel/remotesync/validate.h"

#include "oxel/remotesync/sync_info_json.h"

namespace fenwox::oxel::remotesync {

namespace {
base::Error invalid(const base::Error& cause) { return base::wrap("invalid sync info: {}", cause); }
}  // namespace

base::Result<void> ValidateSyncInfo(const SyncInfo& s, const SyncInfoLimits& limits) {
  if (s.Chunks.size() > limits.maxChunks) {
    return base::fail(invalid(base::errorf("{} chunks, more than {}", s.Chunks.size(), limits.maxChunks)));
  }
  for (size_t i = 0; i < s.Chunks.size(); ++i) {
    int64_t size = s.Chunks[i].Size;
    if (size < 0 || size > kChunkSizeLimit) {
      return base::fail(invalid(base::errorf("chunk {} has size {} outside 0..{}", i, size, kChunkSizeLimit)));
    }
  }
  // The length is compared first, so an overlong permutation is refused without looking at its
  // entries.
  if (s.Perm.size() > limits.maxPermutationLength) {
    return base::fail(
        invalid(base::errorf("permutation of {} entries, more than {}", s.Perm.size(), limits.maxPermutationLength)));
  }
  if (auto p = shuffle::CheckPermutation(s.Perm); !p) return base::fail(invalid(p.error()));
  return base::ok();
}

base::Result<SyncInfo> DecodeSyncInfo(std::string_view json, const SyncInfoLimits& limits) {
  auto s = ParseSyncInfoJSON(json);
  if (!s) return base::fail(base::wrap("invalid sync info: {}", s.error()));
  // The error already has the "invalid sync info" prefix from ValidateSyncInfo; wrapping it again
  // would double it.
  if (auto v = ValidateSyncInfo(*s, limits); !v) return base::fail(v.error());
  return s;
}

}  // namespace fenwox::oxel::remotesync
