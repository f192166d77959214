// The sender's half of a chunked transfer, and the chunk data format.
//
// Positions: the m + n - 1 outputs of a forward stream shuffler over the
// permutation fed with the m chunks (in file order) and ended; a position
// holds a chunk or the placeholder. The wish list has one bit per position
// (bits.h); the chunk data holds, for each position whose bit is 1, the
// chunk's size as a signed varint (0..131072) and its bytes. Sender and
// receiver walk the same shuffler, so no table is needed: one bit read, one
// chunk sent or skipped.
//
// WriteChunkData runs in one task and blocks on the wish list; it holds at
// most n chunk references at a time (the ring), and releases them on every
// way out. The status callback runs in the sending task.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/stream.h"
#include "oxel/remotesync/chunk_info.h"
#include "oxel/remotesync/chunks.h"
#include "oxel/remotesync/flush_writer.h"
#include "oxel/remotesync/shuffle/permutation.h"
#include "oxel/storage.h"

namespace fenwox::oxel::remotesync {

// (bytes still to transfer, bytes transferred).
using TransferStatusCallback = std::function<void(int64_t, int64_t)>;

// Told of each chunk position of a transfer, in the transferring task: the
// chunk's size, and whether it stayed off the wire because the receiver
// held it (true) or travelled (false). For counters: it must be cheap.
using ChunkObserver = std::function<void(int64_t size, bool held)>;

// Told by a rebuild of each chunk position once its chunk is checked, in the
// rebuild's storing task: the position's entry, and whether its chunk was
// taken from storage (true) or came in the chunk data, checked against the
// entry's key and size (false). For whoever must know which chunks a
// transfer really brought; it must be cheap.
using ChunkKeyObserver = std::function<void(const ChunkInfo& chunk, bool held)>;

// Walks the positions of `chunks` under `perm` against the bits of
// `wishList`, calling f(chunk, bit) for every chunk position (the chunk
// reference is released after f, whatever it returns). Errors: "error reading
// from wishlist bitstream: <cause>", "receiver requested the empty chunk" (a
// 1 at a placeholder), "wishlist too long" (a byte after the last needed
// one), the chunk source's and f's errors unchanged.
base::Result<void> forEachChunk(Chunks& chunks, base::BufferedReader& wishList, const shuffle::Permutation& perm,
                                const std::function<base::Result<void>(File&, bool)>& f);

// Sends the wanted chunks to w, flushing after each; the callback (if any)
// gets (bytesToTransfer, 0) first and then the pair after every position:
// bytesToTransfer drops by the size of each chunk not wanted, the second
// counter grows by each chunk sent. The observer (if any) hears of each
// chunk sent once it is written, and of each chunk not wanted. Errors as
// forEachChunk's, and write, copy or close errors unchanged.
base::Result<void> WriteChunkData(Chunks& chunks, int64_t bytesToTransfer, base::BufferedReader& wishList,
                                  const shuffle::Permutation& perm, FlushWriter& w,
                                  const TransferStatusCallback& cb = nullptr,
                                  const ChunkObserver& observer = nullptr);

}  // namespace fenwox::oxel::remotesync
