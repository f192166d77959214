// Standard Base64 (the "+/" alphabet with "=" padding), the text form of
// signatures and of every other byte string the market's messages carry.
//
// Decoding is strict: the text is whole quanta of four characters, padding
// stands only at the end of the last one, the bits the padding leaves unused
// are zero (so each byte string has exactly one text), and nothing else (no
// blank, no line break) may appear. A malformed text fails with "illegal
// base64 data at input byte N", where N is the offset of the first byte that
// no valid text could have there: the first character outside the alphabet,
// a misplaced "=", the "=" after a character whose unused bits are not zero,
// whatever follows the padding; for a text cut short, its length.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fenwox::base {

std::string base64Encode(std::string_view bytes);
base::Result<std::string> base64Decode(std::string_view text);

}  // namespace fenwox::base
