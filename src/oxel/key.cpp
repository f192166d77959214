#include "oxel/key.h"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include "base/fault.h"

namespace fenwox::oxel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error invalidHexByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return base::errorf("invalid hexadecimal byte: U+{:04X} '{}'", u, c);
  return base::errorf("invalid hexadecimal byte: U+{:04X}", u);
}

// Decodes pairs of hex digits into out[0..]; the caller checked the length.
base::Result<void> decodeInto(std::string_view hex, unsigned char* out) {
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    if (hi < 0) return base::fail(invalidHexByte(hex[i]));
    int lo = hexValue(hex[i + 1]);
    if (lo < 0) return base::fail(invalidHexByte(hex[i + 1]));
    out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return base::ok();
}

}  // namespace

std::string SKey::String() const {
  std::string s(2 * kSize, '0');
  for (size_t i = 0; i < kSize; ++i) {
    s[2 * i] = kHexDigits[bytes[i] >> 4];
    s[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return s;
}

std::string SKey::MarshalJSON() const {
  std::string s(2 * kSize + 2, '"');
  const std::string text = String();
  std::copy(text.begin(), text.end(), s.begin() + 1);
  return s;
}

std::string SKey::shortHex() const { return String().substr(0, 8); }

bool SKey::isZero() const { return *this == kZeroKey; }

base::Result<void> SKey::decodeHexPrefix(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    // Report a bad character before the odd length, as a decoder that checks
    // every digit would.
    for (char c : hex) {
      if (hexValue(c) < 0) return base::fail(invalidHexByte(c));
    }
    return base::fail(base::Error::make("odd length hexadecimal text"));
  }
  if (hex.size() > 2 * kSize) return base::fail(base::errorf("Key text too long: {} hexadecimal digits", hex.size()));
  // Decode into a copy first so that a bad digit leaves the key unchanged.
  std::array<unsigned char, kSize> decoded = bytes;
  if (auto r = decodeInto(hex, decoded.data()); !r) return r;
  bytes = decoded;
  return base::ok();
}

base::Result<void> SKey::UnmarshalJSON(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return base::fail(base::errorf("Invalid JSON for a key: {}", ec.message()));
  if (!v.is_string()) return base::fail(base::errorf("Invalid JSON for a key: expected a string, got {}", boost::json::serialize(v)));
  const auto& s = v.get_string();
  return decodeHexPrefix(std::string_view(s.data(), s.size()));
}

SKey SumKey(std::span<const char> data) {
  SKey k;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), k.bytes.data(), &len, EVP_sha256(), nullptr) != 1 || len != SKey::kSize) {
    base::fault("SHA-256 failed");
  }
  return k;
}

SKey KeyFromDigest(std::span<const unsigned char, SKey::kSize> digest) {
  SKey k;
  std::copy(digest.begin(), digest.end(), k.bytes.begin());
  return k;
}

base::Result<SKey> ParseKey(std::string_view text) {
  if (text.size() != 2 * SKey::kSize) return base::fail(base::Error::make("Invalid key length"));
  SKey k;
  if (auto r = decodeInto(text, k.bytes.data()); !r) return base::fail(r.error());
  return k;
}

SKey MustParseKey(std::string_view text) {
  auto k = ParseKey(text);
  if (!k) throw base::Fault(k.error().message());
  return *k;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SKey& k) { v = boost::json::string(k.String()); }

base::Result<SKey> keyFromJson(const boost::json::value& v) {
  if (!v.is_string()) return base::fail(base::errorf("Invalid JSON for a key: expected a string, got {}", boost::json::serialize(v)));
  SKey k;
  const auto& s = v.get_string();
  if (auto r = k.decodeHexPrefix(std::string_view(s.data(), s.size())); !r) return base::fail(r.error());
  return k;
}

SKey tag_invoke(const boost::json::value_to_tag<SKey>&, const boost::json::value& v) {
  auto k = keyFromJson(v);
  if (!k) throw boost::system::system_error(make_error_code(boost::json::error::syntax), k.error().message());
  return *k;
}

}  // namespace fenwox::oxel
