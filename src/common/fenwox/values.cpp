/*
 * Converts the fixed-size values to and from hex, Base64 and JSON. Every decoding takes the same
 * path: get the text, decode it into a temporary buffer, then let exactLength compare the size and
 * copy. Since that copy is the last step, a failure at any earlier point leaves the target as it
 * was. The member functions handle a standalone JSON text or string, while the writeJSON and
 * decodeValue overloads work on a writer or an already parsed value, so that larger records can
 * embed these types.
 */
#include "common/fenwox/values.h"

#include <algorithm>

#include <boost/json/value.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "common/json/decode.h"

namespace fenwox::common::fenwox {

namespace {

// The size of `out` is the required length, and it is compared before anything is copied. Empty
// input for a hash therefore gives "Length mismatch: 0 != 32".
base::Result<void> exactLength(std::string_view bytes, std::span<unsigned char> out) {
  if (bytes.size() != out.size()) return base::fail(base::errorf("Length mismatch: {} != {}", bytes.size(), out.size()));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return base::ok();
}

// The text of a JSON string value; null gives the empty text.
base::Result<std::string> textOf(const boost::json::value& v, std::string_view field, std::string_view type) {
  // null takes the same path as "" instead of being a type error.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::fail(json::typeError(v, field, type));
  // Built from pointer and size, so a zero byte inside the text does not cut it short.
  return std::string(v.get_string().data(), v.get_string().size());
}

// `field` and `type` serve only to word a type error. Errors of the hex decoding are passed on
// without them.
base::Result<void> hexValueInto(const boost::json::value& v, std::span<unsigned char> out, std::string_view field,
                                std::string_view type) {
  auto text = textOf(v, field, type);
  if (!text) return base::fail(text.error());
  auto bytes = decodeHex(*text);
  if (!bytes) return base::fail(bytes.error());
  return exactLength(*bytes, out);
}

// The Base64 twin of hexValueInto, used for signatures.
base::Result<void> base64ValueInto(const boost::json::value& v, std::span<unsigned char> out, std::string_view field,
                                   std::string_view type) {
  auto text = textOf(v, field, type);
  if (!text) return base::fail(text.error());
  auto bytes = base::base64Decode(*text);
  if (!bytes) return base::fail(bytes.error());
  return exactLength(*bytes, out);
}

}  // namespace

// Turns the decoder's structured error into text. The format {:#04x} counts the "0x" in its width
// of four, so a line feed is shown as 0x0a and 'g' as 0x67.
base::Result<std::string> decodeHex(std::string_view hex) {
  auto bytes = base::hexDecode(hex);
  if (bytes) return std::move(*bytes);
  if (bytes.error().oddLength) return base::fail(base::errorf("odd length hex string"));
  return base::fail(base::errorf("invalid byte in hex string: {:#04x}", bytes.error().byte));
}

// `raw` is a whole JSON text with no record around it, hence the empty field name.
base::Result<void> unmarshalJSONHex(std::string_view raw, std::span<unsigned char> out) {
  auto v = json::parse(raw);
  if (!v) return base::fail(v.error());
  return hexValueInto(*v, out, "", "string");
}

base::Result<void> unmarshalJSONBase64(std::string_view raw, std::span<unsigned char> out) {
  auto v = json::parse(raw);
  if (!v) return base::fail(v.error());
  return base64ValueInto(*v, out, "", "string");
}

namespace {
// Does no escaping, so it suits only text without quotes, backslashes or control characters, as
// hex digits and Base64 are.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out.push_back('"');
  return out;
}
}  // namespace

std::string Thash::String() const { return base::hexEncode(view()); }
std::string Thash::MarshalJSON() const { return quoted(String()); }
// The array is passed as a span of 32 bytes, which is how the shared routine learns the required
// length.
base::Result<void> Thash::UnmarshalJSON(std::string_view raw) { return unmarshalJSONHex(raw, bytes); }
// Fills a new value and hands it out only on success, so a caller gets either a complete hash or
// an error.
base::Result<Thash> Thash::FromBytes(std::string_view b) {
  Thash h;
  auto r = exactLength(b, h.bytes);
  if (!r) return base::fail(r.error());
  return h;
}
// Malformed text and wrong length fail at different steps: 63 digits give "odd length hex string",
// while 62 digits decode to 31 bytes and give "Length mismatch: 31 != 32".
base::Result<Thash> Thash::FromHex(std::string_view hex) {
  auto b = decodeHex(hex);
  if (!b) return base::fail(b.error());
  return FromBytes(*b);
}

// The same conversions as for Thash, repeated because the two are separate types without an
// implicit conversion, so a key is not taken for a hash by accident.
std::string Tkey::String() const { return base::hexEncode(view()); }
std::string Tkey::MarshalJSON() const { return quoted(String()); }
base::Result<void> Tkey::UnmarshalJSON(std::string_view raw) { return unmarshalJSONHex(raw, bytes); }
base::Result<Tkey> Tkey::FromBytes(std::string_view b) {
  Tkey k;
  auto r = exactLength(b, k.bytes);
  if (!r) return base::fail(r.error());
  return k;
}
base::Result<Tkey> Tkey::FromHex(std::string_view hex) {
  auto b = decodeHex(hex);
  if (!b) return base::fail(b.error());
  return FromBytes(*b);
}

// 65 bytes are 21 groups of three and two bytes over, so the text has 22 groups of four
// characters, the last ending in one "=".
std::string Tsignature::String() const { return base::base64Encode(view()); }
std::string Tsignature::MarshalJSON() const { return quoted(String()); }
base::Result<void> Tsignature::UnmarshalJSON(std::string_view raw) { return unmarshalJSONBase64(raw, bytes); }
base::Result<Tsignature> Tsignature::FromBytes(std::string_view b) {
  Tsignature s;
  auto r = exactLength(b, s.bytes);
  if (!r) return base::fail(r.error());
  return s;
}
base::Result<Tsignature> Tsignature::FromBase64(std::string_view text) {
  auto b = base::base64Decode(text);
  if (!b) return base::fail(b.error());
  return FromBytes(*b);
}

void writeJSON(json::Writer& w, const Thash& h) { w.string(h.String()); }
void writeJSON(json::Writer& w, const Tkey& k) { w.string(k.String()); }
void writeJSON(json::Writer& w, const Tsignature& s) { w.string(s.String()); }
// These key names must match the ones decodeValue reads, or a written receipt could not be read
// back.
void writeJSON(json::Writer& w, const Treceipt& r) {
  w.beginObject();
  w.field("Hash", r.Hash);
  w.field("HashSignature", r.HashSignature);
  w.endObject();
}

std::string Treceipt::MarshalJSON() const {
  json::Writer w;
  writeJSON(w, *this);
  return w.take();
}

base::Result<void> Treceipt::UnmarshalJSON(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v) return base::fail(v.error());
  return decodeValue(*v, *this, "");
}

// Here the type name in an error is "Thash", where UnmarshalJSON reports "string".
base::Result<void> decodeValue(const boost::json::value& v, Thash& out, std::string_view field) {
  return hexValueInto(v, out.bytes, field, "Thash");
}
base::Result<void> decodeValue(const boost::json::value& v, Tkey& out, std::string_view field) {
  return hexValueInto(v, out.bytes, field, "Tkey");
}
base::Result<void> decodeValue(const boost::json::value& v, Tsignature& out, std::string_view field) {
  return base64ValueInto(v, out.bytes, field, "Tsignature");
}

base::Result<void> decodeValue(const boost::json::value& v, Treceipt& out, std::string_view) {
  auto obj = json::recordObject(v, "Treceipt");
  if (!obj) return base::fail(obj.error());
  // A null pointer means there are no fields to read: the call succeeds and `out` keeps its value.
  if (*obj == nullptr) return base::ok();
  // Both fields are decoded into a copy that is stored only at the end. Otherwise a bad
  // HashSignature would leave the new hash beside the old signature.
  Treceipt r = out;
  if (auto e = json::decodeField(**obj, "Treceipt", "Hash", r.Hash); !e) return e;
  if (auto e = json::decodeField(**obj, "Treceipt", "HashSignature", r.HashSignature); !e) return e;
  out = r;
  return base::ok();
}

std::string Repr(const Thash& h) { return fmt::format("fenwox.Thash(\"{}\")", h.String()); }
std::string Repr(const Tkey& k) { return fmt::format("fenwox.Tkey(\"{}\")", k.String()); }
std::string Repr(const Tsignature& s) { return fmt::format("fenwox.Tsignature(\"{}\")", s.String()); }
// The doubled braces are fmt's escape for literal ones; the two fields are rendered by their own
// Repr.
std::string Repr(const Treceipt& r) {
  return fmt::format("fenwox.Treceipt{{Hash:{}, HashSignature:{}}}", Repr(r.Hash), Repr(r.HashSignature));
}

}  // namespace fenwox::common::fenwox
