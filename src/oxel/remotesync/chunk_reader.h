// Reading one chunk of a chunk data stream (chunk_data.h) into storage, in
// one step (readChunk) or in two (readChunkBytes, then storeChunk), so that a
// rebuild can read the stream in one task and store what it read in another.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/stream.h"
#include "oxel/storage.h"

namespace fenwox::oxel::remotesync {

// The bytes of one received chunk, exactly its length; owned, movable.
struct chunkBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::span<const char> view() const { return {data.get(), size}; }
};

// Reads a length (readChunkLength: "Illegal chunk length: <n>", read errors
// unchanged; ErrEOF when the stream ends before it) and exactly that many
// bytes, read straight into the result where the reader's buffer holds no
// more of them. A stream that ends inside the bytes gives ErrUnexpectedEOF.
base::Result<chunkBytes> readChunkBytes(base::BufferedReader& r);

// Stores `bytes` as a file of its own, in the form a temporary gives them,
// through a temporary named `name`; returns the stored file (owned by the
// caller). On failure nothing of the chunk is kept.
base::Result<FilePtr> storeChunk(FileStorage& storage, std::span<const char> bytes, std::string name);

// readChunkBytes, then storeChunk.
base::Result<FilePtr> readChunk(FileStorage& storage, base::BufferedReader& r, std::string name);

}  // namespace fenwox::oxel::remotesync
