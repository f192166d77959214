#include "base/base64.h"

#include <array>
#include <cstdint>

namespace fenwox::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// The 6-bit value of each byte, kInvalid for bytes outside the alphabet ("=" too).
constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

std::unexpected<Error> illegalAt(size_t offset) {
  return fail(errorf("illegal base64 data at input byte {}", offset));
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string out(n / 4 * 3, '\0');
  char* o = out.data();
  size_t i = 0;
  while (i < n) {
    // The common case: four characters of the alphabet.
    if (i + 4 <= n) {
      uint32_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
      if (((a | b | c | d) & 0x80) == 0) {
        uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
        o += 3;
        i += 4;
        continue;
      }
    }
    // A quantum with padding, cut short or malformed: character by character,
    // so that the error names the first byte that cannot stand where it is.
    uint32_t v[4] = {0, 0, 0, 0};
    size_t pad = 0;  // the "=" seen in this quantum
    for (size_t k = 0; k < 4; ++k) {
      size_t at = i + k;
      if (at >= n) return illegalAt(at);
      if (in[at] == '=') {
        if (k < 2) return illegalAt(at);
        // The first "=" ends the data: the bits it leaves unused must be zero.
        if (pad == 0 && (k == 2 ? (v[1] & 0x0F) : (v[2] & 0x03)) != 0) return illegalAt(at);
        ++pad;
        continue;
      }
      if (pad > 0) return illegalAt(at);
      v[k] = kValues[in[at]];
      if (v[k] == kInvalid) return illegalAt(at);
    }
    if (pad > 0 && i + 4 != n) return illegalAt(i + 4);
    uint32_t w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    *o++ = static_cast<char>(w >> 16);
    if (pad < 2) *o++ = static_cast<char>(w >> 8);
    if (pad < 1) *o++ = static_cast<char>(w);
    i += 4;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace fenwox::base
