/*
 * Takes one length-prefixed chunk off a buffered stream into an exactly sized heap buffer, then
 * writes that buffer through a storage temporary and hands back the resulting file. The first
 * failure ends either half.
 */
#include "oxel/remotesync/chunk_reader.h"

#include "base/scope_guard.h"
#include "oxel/remotesync/varint.h"

namespace fenwox::oxel::remotesync {

base::Result<chunkBytes> readChunkBytes(base::BufferedReader& r) {
  auto length = readChunkLength(r);
  if (!length) return base::fail(length.error());
  chunkBytes c;
  c.size = static_cast<size_t>(*length);
  c.data = std::make_unique_for_overwrite<char[]>(c.size);
  size_t got = 0;
  while (got < c.size) {
    // What the buffer holds is copied; a longer rest is read past it.
    auto n = r.read(std::span<char>(c.data.get() + got, c.size - got));
    if (!n) {
      // The length promised more bytes, so an end here is a truncated chunk, not the normal end of
      // the stream that ErrEOF means.
      if (n.error().is(base::ErrEOF)) return base::fail(base::ErrUnexpectedEOF);
      return base::fail(n.error());
    }
    got += *n;
  }
  return c;
}

base::Result<FilePtr> storeChunk(FileStorage& storage, std::span<const char> bytes, std::string name) {
  TemporaryPtr t = storage.Create(std::move(name));
  // Runs on success too, but only after the return value is built, so File() is called before the
  // temporary is disposed of.
  auto dispose = base::ScopeGuard([&] { t->Dispose(); });
  if (!bytes.empty()) {
    if (auto w = t->Write(bytes); !w) return base::fail(w.error());
  }
  if (auto c = t->Close(); !c) return base::fail(c.error());
  return t->File();
}

base::Result<FilePtr> readChunk(FileStorage& storage, base::BufferedReader& r, std::string name) {
  auto bytes = readChunkBytes(r);
  if (!bytes) return base::fail(bytes.error());
  return storeChunk(storage, bytes->view(), std::move(name));
}

}  // namespace fenwox::oxel::remotesync
