// info.json decoding from arbitrary bytes: a record or an error, never a crash.
#include <cstdint>
#include <string_view>

#include "base/stream.h"
#include "client/cmd/fenwox-client/resource_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenwox::base::StringReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  auto info = fenwox::client::cmd::fenwox_client::decodeInfo(in);
  if (!info && info.error().message().empty()) __builtin_trap();
  return 0;
}
