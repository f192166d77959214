// UTF-8 decoding of one character, shared by the text quoting of log lines
// and the JSON writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fenwox::base {

// Length (1..4) of the valid UTF-8 sequence at s[i], with its code point in
// `cp`; 0 if the bytes there are not one (overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are invalid).
size_t utf8SequenceLength(std::string_view s, size_t i, uint32_t& cp);

}  // namespace fenwox::base
