// Legacy chunk lists from a buyer: any bytes read cleanly or fail with an
// error; what was read writes back into a stream that reads the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oxel/remotesync/sync_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rs = fenwox::oxel::remotesync;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fenwox::base::StringReader r(text);
  rs::SyncInfo s;
  s.Chunks.clear();
  auto res = s.ReadFromLegacyStream(r, 1000);
  for (const auto& c : s.Chunks) {
    if (c.Size < 0 || c.Size > rs::kChunkSizeLimit) std::abort();
  }
  if (s.Chunks.size() > 1000) std::abort();
  fenwox::base::StringWriter w;
  if (!s.WriteToLegacyStream(w)) std::abort();
  fenwox::base::StringReader again(w.text);
  rs::SyncInfo back;
  back.Chunks.clear();
  if (!back.ReadFromLegacyStream(again) || back.Chunks != s.Chunks) std::abort();
  if (res && w.text.size() > size) std::abort();  // canonical varints are never longer
  return 0;
}
