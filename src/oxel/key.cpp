/*
 * Converts 32-byte keys to and from hex text and JSON. Two decoding rules coexist: ParseKey
 * demands all 64 digits, while decodeHexPrefix takes a shorter even count and overwrites only the
 * leading bytes. UnmarshalJSON and keyFromJson both go through decodeHexPrefix, so they share its
 * limits and errors, and the throwing forms wrap the Result-returning ones.
 */
#include "oxel/key.h"

#include <boost/json.hpp>

#include "base/fault.h"
#include "base/hex.h"
#include "base/sha256.h"

namespace fenwox::oxel {

namespace {

// Quotes the character only for printable ASCII: 'g' gives "U+0067 'g'", while a newline gives
// just "U+000A".
base::Error hexError(const base::HexError& e) {
  if (e.oddLength) return base::Error::make("odd length hexadecimal text");
  auto c = static_cast<char>(e.byte);
  if (e.byte >= 0x20 && e.byte < 0x7f) return base::errorf("invalid hexadecimal byte: U+{:04X} '{}'", e.byte, c);
  return base::errorf("invalid hexadecimal byte: U+{:04X}", e.byte);
}

}  // namespace

std::string SKey::String() const { return base::hexEncode(bytes); }

std::string SKey::MarshalJSON() const {
  // Starts as 66 quote characters; the digits then overwrite positions 1 to 64, leaving one quote
  // at each end. Hex digits need no JSON escaping.
  std::string s(2 * kSize + 2, '"');
  const std::string text = String();
  std::copy(text.begin(), text.end(), s.begin() + 1);
  return s;
}

std::string SKey::shortHex() const { return String().substr(0, 8); }

bool SKey::isZero() const { return *this == kZeroKey; }

base::Result<void> SKey::decodeHexPrefix(std::string_view hex) {
  // A bad character counts before the odd length, as a decoder that checks
  // every digit reports it.
  if (hex.size() % 2 != 0) return base::fail(hexError(base::hexDecode(hex).error()));
  // Bounds the decoded length to the 32-byte buffer. Parity is tested first, so 65 digits fail as
  // odd and 66 as too long.
  if (hex.size() > 2 * kSize) return base::fail(base::errorf("Key text too long: {} hexadecimal digits", hex.size()));
  // Decode into a copy first so that a bad digit leaves the key unchanged.
  std::array<unsigned char, kSize> decoded = bytes;
  if (auto e = base::hexDecodeInto(hex, decoded)) return base::fail(hexError(*e));
  bytes = decoded;
  return base::ok();
}

base::Result<void> SKey::UnmarshalJSON(std::string_view json) {
  boost::system::error_code ec;
  // With an error code passed, malformed text is reported through ec instead of a syntax
  // exception.
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return base::fail(base::errorf("Invalid JSON for a key: {}", ec.message()));
  if (!v.is_string()) return base::fail(base::errorf("Invalid JSON for a key: expected a string, got {}", boost::json::serialize(v)));
  const auto& s = v.get_string();
  return decodeHexPrefix(std::string_view(s.data(), s.size()));
}

SKey SumKey(std::span<const char> data) { return KeyFromDigest(base::sha256({data.data(), data.size()})); }

SKey KeyFromDigest(std::span<const unsigned char, SKey::kSize> digest) {
  SKey k;
  std::copy(digest.begin(), digest.end(), k.bytes.begin());
  return k;
}

base::Result<SKey> ParseKey(std::string_view text) {
  // Exact length means every byte of k gets decoded, so no zero padding can remain in a returned
  // key.
  if (text.size() != 2 * SKey::kSize) return base::fail(base::Error::make("Invalid key length"));
  SKey k;
  if (auto e = base::hexDecodeInto(text, k.bytes)) return base::fail(hexError(*e));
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
  // Starts from zero, so "abcd" yields bytes ab cd followed by 30 zero bytes.
  SKey k;
  const auto& s = v.get_string();
  if (auto r = k.decodeHexPrefix(std::string_view(s.data(), s.size())); !r) return base::fail(r.error());
  return k;
}

SKey tag_invoke(const boost::json::value_to_tag<SKey>&, const boost::json::value& v) {
  auto k = keyFromJson(v);
  // Every failure carries the same syntax code; the specific reason is only in the message.
  if (!k) throw boost::system::system_error(make_error_code(boost::json::error::syntax), k.error().message());
  return *k;
}

}  // namespace fenwox::oxel
