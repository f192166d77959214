/*
 * Renders raw bytes as readable text: `quote` as an escaped literal that keeps valid UTF-8,
 * `byteList` as decimal numbers in brackets.
 */
#include "base/format.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace fenwox::base {

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = utf8SequenceLength(text, i, cp);
    // An invalid byte is escaped alone and decoding resumes at the next one, so a damaged sequence
    // does not swallow the valid text after it.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (n > 1) {
      if (cp <= 0x9F) {
        out += fmt::format("\\u{:04x}", cp);
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    char c = text[i++];
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string byteList(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // `char` may be signed; without the inner cast the byte 0xFF could print as 4294967295 instead
    // of 255.
    out += fmt::format("{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out.push_back(']');
  return out;
}

}  // namespace fenwox::base
