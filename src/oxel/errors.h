// The store's distinct error values, created once and compared by identity
// (`err.is(ErrNotFound)`).
#pragma once

#include "base/error.h"

namespace fenwox::oxel {

// `Get` found no file under the key.
inline const base::Error ErrNotFound = base::Error::sentinel("Not found");
// The file of a temporary was asked for before it was closed.
inline const base::Error ErrTemporaryStillOpen = base::Error::sentinel("Temporary still open");
// An operation on a temporary that is closed, disposed or failed, or a read
// from a closed chunked-file reader.
inline const base::Error ErrInvalidTemporaryState = base::Error::sentinel("Invalid temporary state");
// The store cannot make room for a new entry.
inline const base::Error ErrNotEnoughSpace = base::Error::sentinel("Not enough space");

}  // namespace fenwox::oxel
