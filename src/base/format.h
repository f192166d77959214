// Formatting helpers for the verbs {fmt} lacks.
//
// `quote` renders a text as a double-quoted literal with backslash escapes,
// the form log lines use for %q and for %#v of a text: printable characters
// (including valid UTF-8 beyond ASCII) stand as they are; \a \b \f \n \r \t \v
// \\ and \" are escaped by name, other control bytes and invalid UTF-8 bytes
// as \xHH, and U+007F..U+009F as \u00HH.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace fenwox::base {

std::string quote(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string hexEncode(std::span<const unsigned char> bytes);
inline std::string hexEncode(std::string_view bytes) {
  return hexEncode(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}
// Decodes hexadecimal (either case); false on odd length or a non-hex digit.
bool hexDecode(std::string_view hex, std::string& out);

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
// Decodes standard Base64 with padding; false on malformed input.
bool base64Decode(std::string_view text, std::string& out);

// A byte list as "[49 50]" (decimal bytes separated by blanks), the way the
// market's messages print raw bytes.
std::string byteList(std::string_view bytes);

}  // namespace fenwox::base
