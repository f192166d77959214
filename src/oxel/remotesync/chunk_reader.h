// Reading one chunk of a chunk data stream (chunk_data.h) into storage.
#pragma once

#include <string>

#include "base/error.h"
#include "base/stream.h"
#include "oxel/storage.h"

namespace fenwox::oxel::remotesync {

// Reads a length (readChunkLength: "Illegal chunk length: <n>", read errors
// unchanged; ErrEOF when the stream ends before it) and exactly that many
// bytes into a temporary named `name`, and returns the stored chunk (owned by
// the caller). A stream that ends inside the bytes gives ErrUnexpectedEOF;
// on any failure nothing of the chunk is kept.
base::Result<FilePtr> readChunk(FileStorage& storage, base::BufferedReader& r, std::string name);

}  // namespace fenwox::oxel::remotesync
