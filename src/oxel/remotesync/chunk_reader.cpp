#include "oxel/remotesync/chunk_reader.h"

#include "base/scope_guard.h"
#include "oxel/remotesync/copy.h"
#include "oxel/remotesync/varint.h"

namespace fenwox::oxel::remotesync {

base::Result<FilePtr> readChunk(FileStorage& storage, base::BufferedReader& r, std::string name) {
  auto length = readChunkLength(r);
  if (!length) return base::fail(length.error());
  TemporaryPtr t = storage.Create(std::move(name));
  auto dispose = base::ScopeGuard([&] { t->Dispose(); });
  auto want = static_cast<uint64_t>(*length);
  auto copied = copyUpTo(*t, r, want);
  if (!copied) return base::fail(copied.error());
  if (*copied < want) return base::fail(base::ErrUnexpectedEOF);
  if (auto c = t->Close(); !c) return base::fail(c.error());
  return t->File();
}

}  // namespace fenwox::oxel::remotesync
