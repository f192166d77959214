// ChunkInfo: one chunk of a file (key and size), and the constants every
// binary format of the chunked transfer shares.
//
// Plain value type; copy freely, share between threads.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "oxel/key.h"

namespace fenwox::oxel::remotesync {

// No chunk is longer than 128 KiB: the content-defined chunker forces a cut
// there, so a longer length on the wire is malformed.
inline constexpr int64_t kChunkSizeLimit = 131072;

struct ChunkInfo {
  SKey Key;
  int64_t Size = 0;

  friend bool operator==(const ChunkInfo&, const ChunkInfo&) = default;
};

// The key of zero bytes.
inline const SKey EmptyChunkKey = MustParseKey("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
// Never a real chunk: the placeholder of empty positions in a transfer.
inline const ChunkInfo EmptyChunkInfo{EmptyChunkKey, 0};

}  // namespace fenwox::oxel::remotesync

template <>
struct fmt::formatter<fenwox::oxel::remotesync::ChunkInfo> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fenwox::oxel::remotesync::ChunkInfo& c, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {}}}", c.Key.String(), c.Size);
  }
};
