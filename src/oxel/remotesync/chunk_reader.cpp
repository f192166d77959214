#include "oxel/remotesync/chunk_reader.h"

#include <algorithm>

#include "base/scope_guard.h"
#include "oxel/remotesync/varint.h"

namespace fenwox::oxel::remotesync {

base::Result<FilePtr> readChunk(FileStorage& storage, base::BufferedReader& r, std::string name) {
  auto length = readChunkLength(r);
  if (!length) return base::fail(length.error());
  TemporaryPtr t = storage.Create(std::move(name));
  auto dispose = base::ScopeGuard([&] { t->Dispose(); });
  // Straight from the reader's buffer into the temporary: no copy between.
  auto want = static_cast<uint64_t>(*length);
  while (want > 0) {
    if (r.buffered().empty()) {
      if (auto p = r.peek(1); !p) {
        if (p.error().is(base::ErrEOF)) return base::fail(base::ErrUnexpectedEOF);
        return base::fail(p.error());
      }
    }
    std::string_view part = r.buffered().substr(0, static_cast<size_t>(std::min<uint64_t>(want, r.buffered().size())));
    if (auto w = t->Write(part); !w) return base::fail(w.error());
    r.consume(part.size());
    want -= part.size();
  }
  if (auto c = t->Close(); !c) return base::fail(c.error());
  return t->File();
}

}  // namespace fenwox::oxel::remotesync
