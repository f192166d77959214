/*
 * Converts between bytes and hexadecimal text through one 256-entry table built at compile time.
 * hexDecode sizes a string and lets hexDecodeInto fill it. Both rescan the text with badByte only
 * after a failure or an odd length, so good input never pays for locating an error.
 */
#include "base/hex.h"

#include <array>
#include <cstdint>

#include "base/fault.h"

namespace fenwox::base {

namespace {

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<uint8_t>(10 + i);
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}();

// The first byte of `hex` that is not a digit.
HexError badByte(std::string_view hex) {
  for (size_t i = 0; i < hex.size(); ++i) {
    auto c = static_cast<unsigned char>(hex[i]);
    if (kValues[c] == kInvalid) return HexError{false, i, c};
  }
  return HexError{true, 0, 0};
}

}  // namespace

std::string hexEncode(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

int hexDigitValue(char c) {
  uint8_t v = kValues[static_cast<unsigned char>(c)];
  return v == kInvalid ? -1 : v;
}

std::optional<HexError> hexDecodeInto(std::string_view hex, std::span<unsigned char> out) {
  if (hex.size() > 2 * out.size()) fault("hexDecodeInto: the text is longer than the buffer");
  const auto* in = reinterpret_cast<const unsigned char*>(hex.data());
  const size_t pairs = hex.size() / 2;
  for (size_t i = 0; i < pairs; ++i) {
    uint8_t hi = kValues[in[2 * i]], lo = kValues[in[2 * i + 1]];
    // Digit values stay below 16 and kInvalid has its high bits set, so one mask over both catches
    // a bad digit in either half: "0g" gives 0x00 | 0xFF.
    if (((hi | lo) & 0xF0) != 0) return badByte(hex);
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // The loop never looked at an unpaired last character, so "0ag" must still yield offset 2 rather
  // than an odd length.
  if (hex.size() % 2 != 0) return badByte(hex);
  return std::nullopt;
}

std::expected<std::string, HexError> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected(badByte(hex));
  std::string out(hex.size() / 2, '\0');
  if (auto e = hexDecodeInto(hex, {reinterpret_cast<unsigned char*>(out.data()), out.size()})) {
    return std::unexpected(*e);
  }
  return out;
}

}  // namespace fenwox::base
