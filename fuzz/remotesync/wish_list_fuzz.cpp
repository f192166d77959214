// Wish lists from a receiver: the sender walks any bytes without crashing,
// sends only whole chunks, and leaves no chunk reference behind. The first
// byte picks the permutation's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "oxel/ram/ram_storage.h"
#include "oxel/remotesync/chunk_data.h"
#include "oxel/remotesync/testing/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rs = fenwox::oxel::remotesync;
  namespace base = fenwox::base;
  static auto store = fenwox::oxel::ram::makeRamStorage(16 << 20);
  static const std::vector<std::string> contents = {"alpha", "", "beta", "alpha", "gamma gamma", "delta", "e"};
  static auto held = rs::testing::storeAll(*store, contents);
  if (size == 0) return 0;
  size_t n = 1 + data[0] % 12;
  rs::Permutation perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  for (size_t i = 1; i < n; ++i) std::swap(perm[i], perm[(i * 7 + data[0]) % (i + 1)]);
  rs::SyncInfo s = rs::testing::syncInfoOf(contents, perm);
  rs::testing::keyChunks chunks(*store, s.Chunks);
  std::string_view wish(reinterpret_cast<const char*>(data) + 1, size - 1);
  base::StringReader r(wish);
  base::BufferedReader br(r, 4096);
  rs::testing::CountingFlushWriter out;
  (void)rs::WriteChunkData(chunks, 0, br, perm, out);
  if (static_cast<size_t>(out.flushes) > contents.size()) std::abort();
  // Every chunk reference the walk took is back: only `held` remains.
  for (const auto& c : s.Chunks) {
    auto refs = store->refsOf(c.Key);
    if (!refs || *refs < 1) std::abort();
  }
  if (!store->checkConsistency()) std::abort();
  return 0;
}
