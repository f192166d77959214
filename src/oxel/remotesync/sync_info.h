// SyncInfo: a stored file described as its chunk list (in file order) with
// the permutation in which the chunks travel in a transfer.
//
// The sender announces it before any data moves; the receiver compares the
// keys with its storage and asks only for what it lacks. Two wire forms: the
// legacy stream (per chunk the 32 key bytes and the size as a signed varint;
// no header, no count, the permutation not carried) and one JSON object
// {"Chunks":[{"Key":"<64 hex>","Size":n},...],"Perm":[...]} (sync_info_json.h).
// A SyncInfo from a peer must pass ValidateSyncInfo (validate.h) before use.
//
// Plain value type; not thread-safe while being changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "oxel/remotesync/chunk_info.h"
#include "oxel/remotesync/shuffle/permutation.h"
#include "oxel/storage.h"

namespace fenwox::oxel::remotesync {

using shuffle::Permutation;

struct SyncInfo {
  std::vector<ChunkInfo> Chunks;
  Permutation Perm{0};

  // Replaces Chunks by the file's chunk list (one entry for a file stored
  // whole). A size outside 0..131072 is the fault "invalid chunk total".
  void SetChunksFromFile(File& file);
  void SetTrivialPermutation() { Perm = Permutation{0}; }
  void SetPermutation(const Permutation& p) { Perm = p; }
  // The chunks in the order of transmission, with the trivial permutation.
  SyncInfo Shuffle() const;

  // Writes Chunks in the legacy form; stops at the first failing write.
  base::Result<void> WriteToLegacyStream(base::Writer& w) const;
  // Appends the chunks of a legacy stream until its end. Errors: "error
  // reading chunk hash: <cause>", "error reading size of chunk: <cause>", and
  // "too many chunks (more than <maxChunks>)"; what was read before stays.
  base::Result<void> ReadFromLegacyStream(base::Reader& r, size_t maxChunks = SIZE_MAX);

  friend bool operator==(const SyncInfo&, const SyncInfo&) = default;
};

}  // namespace fenwox::oxel::remotesync
