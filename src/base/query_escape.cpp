/*
 * Turns bytes into URL query text and back in a single pass. Unescaping stops at the first
 * malformed escape.
 */
#include "base/query_escape.h"

#include "base/format.h"
#include "base/hex.h"

namespace fenwox::base {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string queryEscape(std::string_view s) {
  // hexEncode writes lower-case digits, so upper case needs its own table.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      // A literal plus takes the branch below and becomes %2B, so a plus in the output can only
      // mean a blank.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: in "ok%4" i is 2 and 4 < 4 fails, giving -1.
      int h = i + 2 < s.size() ? hexDigitValue(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
      if (h < 0 || l < 0) return fail(errorf("invalid URL escape {}", quote(s.substr(i, 3))));
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace fenwox::base
