// Copying between streams through a buffer on the stack: the transfer copies
// once per chunk, and a heap buffer per chunk would cost more than a small
// chunk's bytes.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/stream.h"

namespace fenwox::oxel::remotesync {

// Copies until `src` ends (ErrEOF) or `limit` bytes were copied; returns the
// count. Other read errors and write errors are returned unchanged.
base::Result<uint64_t> copyUpTo(base::Writer& dst, base::Reader& src, uint64_t limit = UINT64_MAX);

// Reads into `buf` until it is full or `src` ends (ErrEOF); returns the count.
// Other read errors are returned unchanged.
base::Result<uint64_t> readUpTo(base::Reader& src, std::span<char> buf);

}  // namespace fenwox::oxel::remotesync
