// Chunk data from a sender: the rebuild reads any bytes without crashing,
// yields either an error or exactly the announced file, and leaves no
// reference or temporary behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "oxel/ram/ram_storage.h"
#include "oxel/remotesync/builder.h"
#include "oxel/remotesync/testing/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rs = fenwox::oxel::remotesync;
  namespace base = fenwox::base;
  static const std::vector<std::string> contents = {"alpha", "beta", "", "alpha", "gamma", "local", "beta"};
  static std::string whole = [] {
    std::string all;
    for (const auto& c : contents) all += c;
    return all;
  }();
  auto store = fenwox::oxel::ram::makeRamStorage(1 << 20);
  {
    auto local = rs::testing::storeAll(*store, {"local"});
  }
  rs::SyncInfo s = rs::testing::syncInfoOf(contents, {2, 0, 1});
  {
    rs::Builder b(*store, s, 64, "fuzz");
    rs::testing::CountingFlushWriter w;
    if (!b.WriteWishList(w)) std::abort();
    base::StringReader r(std::string_view(reinterpret_cast<const char*>(data), size));
    auto f = b.ReconstructFileFromRequestedChunks(r);
    if (f) {
      auto in = (*f)->Open();
      auto got = base::readAll(*in);
      if (!got || *got != whole) std::abort();
      (void)in->close();
    }
    b.Dispose();
  }
  if (!store->checkConsistency(true)) std::abort();
  return 0;
}
