#include "oxel/remotesync/chunk_data.h"

#include "base/scope_guard.h"
#include <vector>

#include "oxel/remotesync/bits.h"
#include "oxel/remotesync/chunk_info.h"
#include "oxel/remotesync/copy.h"
#include "oxel/remotesync/shuffle/shuffler.h"
#include "oxel/remotesync/trace.h"
#include "oxel/remotesync/varint.h"

namespace fenwox::oxel::remotesync {

base::Result<void> forEachChunk(Chunks& chunks, base::BufferedReader& wishList, const shuffle::Permutation& perm,
                                const std::function<base::Result<void>(File&, bool)>& f) {
  bitReader bits(wishList);
  auto shuffler = shuffle::NewStreamShuffler<FilePtr>(perm, [&](std::optional<FilePtr> pos) -> base::Result<void> {
    auto bit = bits.ReadBit();
    if (!bit) return base::fail(base::wrap("error reading from wishlist bitstream: {}", bit.error()));
    if (pos) {
      FilePtr chunk = std::move(*pos);
      auto r = f(*chunk, *bit);
      chunk->Dispose();
      return r;
    }
    if (*bit) return base::fail(base::Error::make("receiver requested the empty chunk"));
    return base::ok();
  });
  // Whatever ends the walk, no chunk reference stays in the ring.
  auto release = base::ScopeGuard([&] { (void)shuffler.WithFunc([](std::optional<FilePtr>) { return base::ok(); }).End(); });
  for (;;) {
    auto next = chunks.NextChunk();
    if (!next) {
      if (!next.error().is(base::ErrEOF)) return base::fail(next.error());
      break;
    }
    if (auto r = shuffler.Put(std::move(*next)); !r) return r;
  }
  if (auto r = shuffler.End(); !r) return r;
  auto extra = wishList.readByte();
  if (extra) return base::fail(base::Error::make("wishlist too long"));
  if (extra.error().is(base::ErrEOF)) return base::ok();
  // A broken stream is not a long wish list: say what happened.
  return base::fail(base::wrap("error reading from wishlist bitstream: {}", extra.error()));
}

base::Result<void> WriteChunkData(Chunks& chunks, int64_t bytesToTransfer, base::BufferedReader& wishList,
                                  const shuffle::Permutation& perm, FlushWriter& w, const TransferStatusCallback& cb,
                                  const ChunkObserver& observer) {
  tracef("Sender: Begin WriteChunkData");
  auto traceEnd = base::ScopeGuard([] { tracef("Sender: End WriteChunkData"); });
  int64_t bytesTransferred = 0;
  if (cb) cb(bytesToTransfer, 0);
  // One buffer per transfer for the length and the largest chunk: each chunk
  // leaves in one write, so a pipe or socket is woken once per chunk.
  std::vector<char> out(10 + static_cast<size_t>(kChunkSizeLimit));
  return forEachChunk(chunks, wishList, perm, [&](File& chunk, bool wanted) -> base::Result<void> {
    if (wanted) {
      int64_t size = chunk.Size();
      // A source may hand out any stored file under a listed key; no chunk
      // on the wire is longer than the limit.
      if (size < 0 || size > kChunkSizeLimit) {
        return base::fail(base::errorf("chunk {} of {} bytes exceeds the chunk size limit", chunk.Key(), size));
      }
      size_t head = putVarint(out.data(), size);
      ReaderPtr in = chunk.Open();
      auto copied = readUpTo(*in, std::span<char>(out.data() + head, static_cast<size_t>(size)));
      if (!copied) {
        (void)in->close();
        return base::fail(copied.error());
      }
      if (*copied != static_cast<uint64_t>(size)) {
        (void)in->close();
        return base::fail(base::errorf("chunk {} gave {} of its {} bytes", chunk.Key(), *copied, size));
      }
      if (auto r = w.write(std::span<const char>(out.data(), head + *copied)); !r) {
        (void)in->close();
        return r;
      }
      if (auto r = w.Flush(); !r) {
        (void)in->close();
        return r;
      }
      bytesTransferred += static_cast<int64_t>(*copied);
      if (observer) observer(static_cast<int64_t>(*copied), false);
      if (auto r = in->close(); !r) return r;
    } else {
      bytesToTransfer -= chunk.Size();
      if (observer) observer(chunk.Size(), true);
    }
    if (cb) cb(bytesToTransfer, bytesTransferred);
    return base::ok();
  });
}

}  // namespace fenwox::oxel::remotesync
