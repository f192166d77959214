/*
 * Fills a SyncInfo from a stored file, puts its chunks in transmission order, and writes or reads
 * them as a legacy stream. Reading appends to Chunks and leaves Perm alone, so a permutation has
 * to be set separately. Shuffle works on a copy and needs a valid Perm, since the shuffler faults
 * on any other.
 */
#include "oxel/remotesync/sync_info.h"

#include <cstring>

#include "base/fault.h"
#include "oxel/remotesync/shuffle/shuffler.h"
#include "oxel/remotesync/varint.h"

namespace fenwox::oxel::remotesync {

void SyncInfo::SetChunksFromFile(File& file) {
  Chunks.clear();
  auto add = [&](const SKey& key, int64_t size) {
    if (size < 0 || size > kChunkSizeLimit) base::fault("invalid chunk total");
    Chunks.push_back(ChunkInfo{key, size});
  };
  if (!file.IsChunked()) {
    add(file.Key(), file.Size());
    return;
  }
  Chunks.reserve(static_cast<size_t>(file.NumChunks()));
  FileIteratorPtr it = file.Chunks();
  while (it->Next()) add(it->Key(), it->Size());
  it->Dispose();
}

SyncInfo SyncInfo::Shuffle() const {
  SyncInfo out;
  out.Chunks.reserve(Chunks.size());
  auto s = shuffle::NewStreamShuffler<ChunkInfo>(Perm, [&](std::optional<ChunkInfo> v) {
    // Gaps come as empty optionals and are dropped, so {2, 1, 0} turns A B C D into B A C D.
    if (v) out.Chunks.push_back(*v);
    return base::ok();
  });
  for (const auto& c : Chunks) (void)s.Put(c);
  (void)s.End();
  return out;
}

base::Result<void> SyncInfo::WriteToLegacyStream(base::Writer& w) const {
  // A 64-bit varint takes at most 10 bytes.
  char entry[SKey::kSize + 10];
  for (const auto& c : Chunks) {
    std::memcpy(entry, c.Key.bytes.data(), SKey::kSize);
    size_t n = putVarint(entry + SKey::kSize, c.Size);
    if (auto r = w.write(std::span<const char>(entry, SKey::kSize + n)); !r) return r;
  }
  return base::ok();
}

base::Result<void> SyncInfo::ReadFromLegacyStream(base::Reader& r, size_t maxChunks) {
  base::BufferedReader in(r, 4096);
  for (;;) {
    ChunkInfo c;
    auto k = base::readFull(in, std::span<char>(reinterpret_cast<char*>(c.Key.bytes.data()), SKey::kSize));
    if (!k) {
      // Only an end before the first key byte finishes the list; a cut key gives a different
      // error.
      if (k.error().is(base::ErrEOF)) return base::ok();
      return base::fail(base::wrap("error reading chunk hash: {}", k.error()));
    }
    auto size = readChunkLength(in);
    if (!size) return base::fail(base::wrap("error reading size of chunk: {}", size.error()));
    if (Chunks.size() >= maxChunks) return base::fail(base::errorf("too many chunks (more than {})", maxChunks));
    c.Size = *size;
    Chunks.push_back(c);
  }
}

}  // namespace fenwox::oxel::remotesync
