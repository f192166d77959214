// The signed varint of every binary format of the chunked transfer: ZigZag,
// then base-128 with the least significant group first and 0x80 on every
// byte but the last (the sint64 of Protocol Buffers). 0 -> 00, 1 -> 02,
// 64 -> 80 01, 131072 -> 80 80 10.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/stream.h"

namespace fenwox::oxel::remotesync {

// Encodes v into out (room for 10 bytes); returns the length, 1 to 10.
size_t putVarint(char* out, int64_t v);
// Writes v in one write of 1 to 10 bytes.
base::Result<void> writeVarint(base::Writer& w, int64_t v);
// Reads one varint. An overflow (more than 10 bytes) is an error; the end of
// the source gives the source's error (ErrEOF before the first byte,
// ErrUnexpectedEOF inside the varint).
base::Result<int64_t> readVarint(base::BufferedReader& r);
// Reads a varint and accepts it only in 0..131072, else "Illegal chunk
// length: <value>". Read errors pass unchanged.
base::Result<int64_t> readChunkLength(base::BufferedReader& r);

}  // namespace fenwox::oxel::remotesync
