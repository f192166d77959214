// The distinct errors of the chunked transfer, created once and compared by
// identity (`err.is(ErrDisposed)`).
#pragma once

#include "base/error.h"

namespace fenwox::oxel::remotesync {

// The builder or a chunk source was disposed.
inline const base::Error ErrDisposed = base::Error::sentinel("disposed");
// Received data does not match the chunk expected at its position.
inline const base::Error ErrUnexpectedChunk = base::Error::sentinel("unexpected chunk");

}  // namespace fenwox::oxel::remotesync
