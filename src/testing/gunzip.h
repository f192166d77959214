// Decompresses a whole gzip stream, for tests that check a result byte for
// byte. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fenwox::testing {

// The decompressed bytes, or "<corrupt gzip>" when the stream is damaged or
// incomplete (a text no test expects as a result).
std::string gunzip(std::string_view data);

}  // namespace fenwox::testing
