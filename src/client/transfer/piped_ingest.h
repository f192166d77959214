// Copies a stream into a store temporary in two tasks: the calling task
// reads (and may do something with each piece, for instance encrypt it and
// send it on), an ingest
// task of its own writes the pieces into the temporary, so that reading a
// peer's or a worker's bytes, the cipher and the store's hashing run at the
// same time. A few buffers of 256 KiB go round between the two; the stream
// is never held whole.
//
// Only the calling task reads the stream, so a failed write stops the
// reading at the next piece; the ingest task waits only for pieces and has
// ended when the call returns. The temporary belongs to the ingest task for
// the duration of the call and to the caller again afterwards (which closes
// or disposes of it).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "base/stream.h"
#include "common/fenwox/values.h"
#include "oxel/storage.h"

namespace fenwox::client {

struct PipedIngestOutcome {
  uint64_t copied = 0;  // bytes read from the stream (and handed to the temporary)
  bool ended = false;   // the stream ended before the limit
  base::Error err;      // the first read error, else the temporary's write error
};

// What the calling task does with each piece before the store takes it
// (encrypt it, send it on); an error stops the copy.
using PieceStep = std::function<base::Result<void>(std::span<char>)>;

// Copies `r` into `tmp` until `r` ends or `limit` bytes were read, applying
// `step` (if any) to each piece in the calling task. A failed step ends the
// copy with its error; the piece it failed on is not stored.
PipedIngestOutcome pipedIngest(oxel::Temporary& tmp, base::Reader& r, uint64_t limit, const PieceStep& step = {});

// Writes all of `r` into `tmp`. Returns the first read error of `r`
// unchanged, or the temporary's write error; none at the end of `r`.
base::Result<void> storeAll(oxel::Temporary& tmp, base::Reader& r);

// Writes all of `result`, encrypted with `key` (AES-256-OFB,
// result_cipher.h), into `tmp`. Returns the first read error of `result`
// unchanged, or the temporary's write error; none at the end of `result`.
base::Result<void> encryptIntoStorage(oxel::Temporary& tmp, base::Reader& result, const common::fenwox::Tkey& key);

// As encryptIntoStorage, and each encrypted piece is written to `out` before
// the store takes it, so that the bytes travel while the store hashes them.
// A write error of `out` ends the copy with that error.
base::Result<void> encryptIntoStorageAndSend(oxel::Temporary& tmp, base::Reader& result,
                                             const common::fenwox::Tkey& key, base::Writer& out);

}  // namespace fenwox::client
