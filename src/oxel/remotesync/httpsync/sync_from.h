// SyncFrom: fetches the file behind a serving URL (a FileHandler, usually a
// peer seller's ticket URL) into local storage, asking only for the chunks
// the storage lacks.
//
// A GET brings the chunk list (at most `kMaxSyncInfoDocumentBytes` are read,
// and the list must pass validation); then one POST, marked
// "Connection: close", carries the wish list as its body, produced by a task
// of its own through an in-memory pipe while the answer's chunk data is
// already being rebuilt into the file: both directions stream at once.
// The peer's answer is trusted for nothing: only requested chunks of the
// right key and size are accepted.
//
// Runs in the caller's task plus the wish-list task, which has ended when
// SyncFrom returns. Cancelling `ctx` cuts both requests.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/remotesync/validate.h"
#include "oxel/storage.h"

namespace fenwox::oxel::remotesync::httpsync {

// What is read of a chunk list document at most (a buyer's list of 98,304
// chunks fits with room to spare).
inline constexpr size_t kMaxSyncInfoDocumentBytes = 9895936;
// The most chunks a file announced by a peer may have.
inline constexpr size_t kMaxSyncChunks = 98304;

// The rebuilt file (owned by the caller), or: the transport's error, "GET
// returned status <code and reason>", the chunk list's decoding or
// validation error, "chunk list longer than <n> bytes", the POST's error,
// or the reconstruction's error. `name` names the temporaries; the observer
// (if any) hears of each chunk as the rebuild does (builder.h).
base::Result<FilePtr> SyncFrom(const base::Context& ctx, FileStorage& storage, net::Client& client,
                               const std::string& url, const std::string& name,
                               const ChunkObserver& observer = nullptr);

}  // namespace fenwox::oxel::remotesync::httpsync
