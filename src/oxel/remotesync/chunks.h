// Chunks: a source of chunk references, in file order, for a sender.
//
// NextChunk hands out a new File reference that the caller owns, or ErrEOF
// when there are no more. The source is owned by whoever made it and
// disposed of once (the destructor disposes too). Not thread-safe unless an
// implementation says so.
#pragma once

#include <memory>

#include "base/error.h"
#include "oxel/storage.h"

namespace fenwox::oxel::remotesync {

class Chunks {
 public:
  virtual ~Chunks() = default;
  virtual void Dispose() = 0;
  virtual base::Result<FilePtr> NextChunk() = 0;
};

using ChunksPtr = std::unique_ptr<Chunks>;

// The chunks of a stored file, through its chunk iterator (which holds a
// reference on the file until the end or Dispose).
ChunksPtr NewChunksOfFile(File& file);

}  // namespace fenwox::oxel::remotesync
