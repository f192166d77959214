// The JSON form of a SyncInfo: one object with exactly the keys "Chunks"
// (objects with "Key", 64 lower-case hex digits, and "Size") and "Perm", in
// that order, without whitespace; a stream document adds one line feed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "oxel/remotesync/sync_info.h"

namespace fenwox::oxel::remotesync {

// The object, without a line feed.
std::string MarshalSyncInfo(const SyncInfo& s);
// The object and one line feed, in one write.
base::Result<void> WriteSyncInfoDocument(base::Writer& w, const SyncInfo& s);

// Reads the first JSON value of `text` (what follows it is ignored) into a
// fresh SyncInfo: null stands for an empty array, unknown keys are ignored.
// Each key must be a string of exactly 64 hex digits (either case), each
// size and permutation entry a JSON integer. No range checks beyond that:
// a record from a peer goes through ValidateSyncInfo (or DecodeSyncInfo).
base::Result<SyncInfo> ParseSyncInfoJSON(std::string_view text);

}  // namespace fenwox::oxel::remotesync
