// SKey: the storage key of the content-addressable store.
//
// A key is the 32-byte SHA-256 digest of the stored bytes: of a file's whole
// content, or of one chunk's bytes. Its text form is 64 lower-case hex
// digits; its JSON form is that text in double quotes. The all-zero key is
// never produced by hashing in practice and serves as the empty link.
//
// SKey is a plain value type: copy it freely, share it between threads.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>

#include "base/error.h"

namespace fenwox::oxel {

struct SKey {
  static constexpr size_t kSize = 32;
  std::array<unsigned char, kSize> bytes{};

  // 64 lower-case hexadecimal digits.
  std::string String() const;
  // The text form in double quotes (66 bytes).
  std::string MarshalJSON() const;
  // Decodes a JSON string of hex digits (either case) into the leading bytes;
  // fewer than 64 digits leave the remaining bytes as they were. Fails on a
  // value that is not a JSON string, an odd digit count, a non-hex character
  // or more than 64 digits.
  base::Result<void> UnmarshalJSON(std::string_view json);
  // Same rules, for the contents of an already decoded JSON string.
  base::Result<void> decodeHexPrefix(std::string_view hex);

  // The first 4 bytes as 8 lower-case hex digits (the short form of dumps).
  std::string shortHex() const;
  bool isZero() const;

  friend bool operator==(const SKey&, const SKey&) = default;
  friend auto operator<=>(const SKey&, const SKey&) = default;
};

// The all-zero key: the empty link.
inline constexpr SKey kZeroKey{};

// The key of the given content (SHA-256).
SKey SumKey(std::span<const char> data);
inline SKey SumKey(std::string_view data) { return SumKey(std::span<const char>(data.data(), data.size())); }
inline SKey SumKey(const std::string& data) { return SumKey(std::string_view(data)); }
inline SKey SumKey(const char* data) { return SumKey(std::string_view(data)); }
// A key from a finished 32-byte digest.
SKey KeyFromDigest(std::span<const unsigned char, SKey::kSize> digest);

// Parses exactly 64 hex digits (either case). Errors: "Invalid key length"
// for any other length; the hex decoder's error for a non-hex character.
base::Result<SKey> ParseKey(std::string_view text);
// ParseKey for keys that are constants of the program; a bad text is a fault.
SKey MustParseKey(std::string_view text);

// Hash for unordered containers: the leading bytes of the digest are already
// uniformly distributed.
struct SKeyHash {
  size_t operator()(const SKey& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.bytes.data(), sizeof h);
    return h;
  }
};

// Boost.JSON conversions: a key is a JSON string of 64 hex digits.
// value_to throws boost::system::system_error on a malformed key.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SKey& k);
SKey tag_invoke(const boost::json::value_to_tag<SKey>&, const boost::json::value& v);
// The non-throwing form of value_to<SKey>.
base::Result<SKey> keyFromJson(const boost::json::value& v);

}  // namespace fenwox::oxel

template <>
struct std::hash<fenwox::oxel::SKey> : fenwox::oxel::SKeyHash {};

// "{}" of a key prints its 64-digit text form.
template <>
struct fmt::formatter<fenwox::oxel::SKey> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fenwox::oxel::SKey& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
