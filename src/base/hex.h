// Hexadecimal text of byte strings: lower-case digits when encoding, either
// case when decoding.
//
// A malformed text is described by a HexError rather than a message, because
// the modules that decode hex (records, storage keys) each word the error in
// their own fixed text. A bad digit anywhere counts before an odd length, as
// a decoder that looks at every digit reports it. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenwox::base {

std::string hexEncode(std::span<const unsigned char> bytes);
inline std::string hexEncode(std::string_view bytes) {
  return hexEncode(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The value 0..15 of a hex digit (either case), or -1.
int hexDigitValue(char c);

// Why a hex text does not decode: the first byte that is not a hex digit (its
// offset and value), or, when every byte is a digit, their odd count.
struct HexError {
  bool oddLength = false;
  size_t offset = 0;       // of the bad byte (when !oddLength)
  unsigned char byte = 0;  // the bad byte (when !oddLength)
};

// Decodes a hex text of any length.
std::expected<std::string, HexError> hexDecode(std::string_view hex);
// Decodes a hex text of at most 2 * out.size() digits into the leading bytes
// of `out`; the bytes after them stay as they were. On an error `out` may be
// partly written.
std::optional<HexError> hexDecodeInto(std::string_view hex, std::span<unsigned char> out);

}  // namespace fenwox::base
