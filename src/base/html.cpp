#include "base/html.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace fenwox::base {

namespace {

// Each byte's replacement, padded so that it is always copied as 8 bytes.
struct Entities {
  std::array<std::array<char, 8>, 256> text{};
  std::array<uint8_t, 256> size{};   // 0 for bytes that stand as they are
  std::array<uint8_t, 256> extra{};  // what the replacement adds to the size
};

constexpr Entities kEntities = [] {
  Entities e{};
  auto set = [&e](unsigned char c, std::string_view text) {
    for (size_t k = 0; k < text.size(); ++k) e.text[c][k] = text[k];
    e.size[c] = static_cast<uint8_t>(text.size());
    e.extra[c] = static_cast<uint8_t>(text.size() - 1);
  };
  set('&', "&amp;");
  set('<', "&lt;");
  set('>', "&gt;");
  set('"', "&#34;");
  set('\'', "&#39;");
  set('\0', "\xEF\xBF\xBD");
  return e;
}();

}  // namespace

std::string htmlEscape(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // First the exact size, then one pass that copies runs of plain bytes whole.
  size_t size = text.size();
  for (size_t i = 0; i < text.size(); ++i) size += kEntities.extra[in[i]];
  if (size == text.size()) return std::string(text);
  std::string out;
  // Eight bytes of slack let every replacement go out as one fixed-size copy.
  out.resize_and_overwrite(size + 8, [&](char* o, size_t) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      uint8_t n = kEntities.size[in[i]];
      if (n == 0) continue;
      std::memcpy(o, text.data() + start, i - start);
      o += i - start;
      std::memcpy(o, kEntities.text[in[i]].data(), 8);
      o += n;
      start = i + 1;
    }
    std::memcpy(o, text.data() + start, text.size() - start);
    return size;
  });
  return out;
}

}  // namespace fenwox::base
