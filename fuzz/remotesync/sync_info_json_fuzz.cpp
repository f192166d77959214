// JSON sync infos from a peer: decoding with validation never crashes; a
// record that passes is safe to shuffle and survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oxel/remotesync/sync_info_json.h"
#include "oxel/remotesync/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rs = fenwox::oxel::remotesync;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = rs::DecodeSyncInfo(text, rs::SyncInfoLimits{.maxChunks = 4096, .maxPermutationLength = 4096});
  if (!s) return 0;
  rs::SyncInfo shuffled = s->Shuffle();
  if (shuffled.Chunks.size() != s->Chunks.size()) std::abort();
  auto back = rs::ParseSyncInfoJSON(rs::MarshalSyncInfo(*s));
  if (!back || !(*back == *s)) std::abort();
  return 0;
}
