#include "base/url_escape.h"

#include "base/format.h"
#include "base/hex.h"

namespace fenwox::base {

bool isUrlUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

namespace {

std::string escape(std::string_view s, bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUrlUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ' && blankAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The byte of the escape "%XY" at s[i], or -1 if there is none.
int escapedByte(std::string_view s, size_t i) {
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  int h = hexDigitValue(s[i + 1]);
  int l = hexDigitValue(s[i + 2]);
  return h < 0 || l < 0 ? -1 : h * 16 + l;
}

}  // namespace

std::string queryEscape(std::string_view s) { return escape(s, true); }

std::string percentEscape(std::string_view s) { return escape(s, false); }

Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      int b = escapedByte(s, i);
      if (b < 0) return fail(errorf("invalid URL escape {}", quote(s.substr(i, 3))));
      out.push_back(static_cast<char>(b));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int b = escapedByte(s, i);
    if (b < 0) {
      out.push_back(s[i]);
    } else {
      out.push_back(static_cast<char>(b));
      i += 2;
    }
  }
  return out;
}

}  // namespace fenwox::base
