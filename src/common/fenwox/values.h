// The fixed-size values that travel inside the market's records: hashes and
// secrets (`Thash`, 32 bytes), symmetric keys (`Tkey`, 32 bytes), compact
// signatures with recovery header (`Tsignature`, 65 bytes), and receipts
// (`Treceipt`: a hash and a signature over it).
//
// Text forms: 64 lower-case hex digits for Thash and Tkey, standard Base64
// with padding (88 characters) for Tsignature; the JSON form is that text in
// a JSON string. Decoding accepts hex digits of either case and requires the
// exact length ("Length mismatch: 31 != 32"); a failed decoding leaves the
// value unchanged. Plain values; thread-safe as values are.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "common/json/writer.h"

namespace fenwox::common::fenwox {

// N bytes with a hexadecimal text form (the shared shape of Thash and Tkey).
template <size_t N>
struct HexBytes {
  std::array<unsigned char, N> bytes{};

  static constexpr size_t size() { return N; }
  unsigned char* data() { return bytes.data(); }
  const unsigned char* data() const { return bytes.data(); }
  std::span<const unsigned char, N> span() const { return bytes; }
  // The bytes as a string_view (for hashing and writing).
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), N}; }

  friend bool operator==(const HexBytes&, const HexBytes&) = default;
};

struct Thash : HexBytes<32> {
  // 64 lower-case hex digits.
  std::string String() const;
  std::string MarshalJSON() const;
  // A JSON string of hex digits that decode to exactly 32 bytes.
  base::Result<void> UnmarshalJSON(std::string_view raw);
  // From raw bytes; the view must hold exactly 32 bytes (else "Length mismatch").
  static base::Result<Thash> FromBytes(std::string_view bytes);
  // From hex text (either case), exactly 64 digits.
  static base::Result<Thash> FromHex(std::string_view hex);
  friend bool operator==(const Thash&, const Thash&) = default;
};

struct Tkey : HexBytes<32> {
  std::string String() const;
  std::string MarshalJSON() const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
  static base::Result<Tkey> FromBytes(std::string_view bytes);
  static base::Result<Tkey> FromHex(std::string_view hex);
  friend bool operator==(const Tkey&, const Tkey&) = default;
};

struct Tsignature {
  std::array<unsigned char, 65> bytes{};

  static constexpr size_t size() { return 65; }
  unsigned char* data() { return bytes.data(); }
  const unsigned char* data() const { return bytes.data(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), 65}; }

  // Standard Base64 with padding (88 characters).
  std::string String() const;
  std::string MarshalJSON() const;
  // A JSON string of Base64 that decodes to exactly 65 bytes.
  base::Result<void> UnmarshalJSON(std::string_view raw);
  static base::Result<Tsignature> FromBytes(std::string_view bytes);
  static base::Result<Tsignature> FromBase64(std::string_view text);
  friend bool operator==(const Tsignature&, const Tsignature&) = default;
};

struct Treceipt {
  Thash Hash;
  Tsignature HashSignature;

  std::string MarshalJSON() const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
  friend bool operator==(const Treceipt&, const Treceipt&) = default;
};

// The shared decoding routines: JSON string -> hex / Base64 -> exact length.
// Errors of the JSON and hex/Base64 decoding are returned as they are; a
// wrong length is "Length mismatch: <got> != <want>". `out` is written only
// on success.
base::Result<void> unmarshalJSONHex(std::string_view raw, std::span<unsigned char> out);
base::Result<void> unmarshalJSONBase64(std::string_view raw, std::span<unsigned char> out);
// Hex text (either case) to bytes: "odd length hex string" or
// "invalid byte in hex string: 0x67" on malformed input. Base64 is
// base::base64Decode ("illegal base64 data at input byte N").
base::Result<std::string> decodeHex(std::string_view hex);

void writeJSON(json::Writer& w, const Thash& h);
void writeJSON(json::Writer& w, const Tkey& k);
void writeJSON(json::Writer& w, const Tsignature& s);
void writeJSON(json::Writer& w, const Treceipt& r);
base::Result<void> decodeValue(const boost::json::value& v, Thash& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, Tkey& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, Tsignature& out, std::string_view field);
base::Result<void> decodeValue(const boost::json::value& v, Treceipt& out, std::string_view field);

// Every field named, for log lines: `fenwox.Thash("ab12...")`,
// `fenwox.Treceipt{Hash:fenwox.Thash("..."), HashSignature:fenwox.Tsignature("...")}`.
std::string Repr(const Thash& h);
std::string Repr(const Tkey& k);
std::string Repr(const Tsignature& s);
std::string Repr(const Treceipt& r);

}  // namespace fenwox::common::fenwox

template <>
struct fmt::formatter<fenwox::common::fenwox::Thash> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fenwox::common::fenwox::Thash& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
template <>
struct fmt::formatter<fenwox::common::fenwox::Tkey> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fenwox::common::fenwox::Tkey& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
template <>
struct fmt::formatter<fenwox::common::fenwox::Tsignature> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fenwox::common::fenwox::Tsignature& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
