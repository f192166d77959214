#include "common/fenwox/values.h"

#include <algorithm>

#include <boost/json/value.hpp>

#include "base/format.h"
#include "common/json/decode.h"

namespace fenwox::common::fenwox {

namespace {

base::Result<void> exactLength(std::string_view bytes, std::span<unsigned char> out) {
  if (bytes.size() != out.size()) return base::fail(base::errorf("Length mismatch: {} != {}", bytes.size(), out.size()));
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return base::ok();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text of a JSON string value; null gives the empty text.
base::Result<std::string> textOf(const boost::json::value& v, std::string_view field, std::string_view type) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::fail(json::typeError(v, field, type));
  return std::string(v.get_string().data(), v.get_string().size());
}

base::Result<void> hexValueInto(const boost::json::value& v, std::span<unsigned char> out, std::string_view field,
                                std::string_view type) {
  auto text = textOf(v, field, type);
  if (!text) return base::fail(text.error());
  auto bytes = decodeHex(*text);
  if (!bytes) return base::fail(bytes.error());
  return exactLength(*bytes, out);
}

base::Result<void> base64ValueInto(const boost::json::value& v, std::span<unsigned char> out, std::string_view field,
                                   std::string_view type) {
  auto text = textOf(v, field, type);
  if (!text) return base::fail(text.error());
  auto bytes = decodeBase64(*text);
  if (!bytes) return base::fail(bytes.error());
  return exactLength(*bytes, out);
}

}  // namespace

base::Result<std::string> decodeHex(std::string_view hex) {
  // Bad digits are reported before an odd length, at their position.
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hexValue(hex[i]) < 0) {
      return base::fail(base::errorf("invalid byte in hex string: {:#04x}", static_cast<unsigned char>(hex[i])));
    }
  }
  if (hex.size() % 2 != 0) return base::fail(base::errorf("odd length hex string"));
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>((hexValue(hex[2 * i]) << 4) | hexValue(hex[2 * i + 1]));
  }
  return out;
}

base::Result<std::string> decodeBase64(std::string_view text) {
  auto bad = [](size_t at) { return base::fail(base::errorf("illegal base64 data at input byte {}", at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    // One quantum of four characters; padding only in the last one.
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      size_t at = i + k;
      if (at >= text.size()) return bad(at);
      char c = text[at];
      if (c == '=') {
        if (k < 2) return bad(at);
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return bad(at);
        v[k] = base64Value(c);
        if (v[k] < 0) return bad(at);
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Padding must be followed by nothing, and its unused bits must be zero.
    if (pad > 0 && i + 4 != text.size()) return bad(i + 4);
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return bad(i + 3 - pad);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    i += 4;
  }
  return out;
}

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
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out.push_back('"');
  return out;
}
}  // namespace

std::string Thash::String() const { return base::hexEncode(view()); }
std::string Thash::MarshalJSON() const { return quoted(String()); }
base::Result<void> Thash::UnmarshalJSON(std::string_view raw) { return unmarshalJSONHex(raw, bytes); }
base::Result<Thash> Thash::FromBytes(std::string_view b) {
  Thash h;
  auto r = exactLength(b, h.bytes);
  if (!r) return base::fail(r.error());
  return h;
}
base::Result<Thash> Thash::FromHex(std::string_view hex) {
  auto b = decodeHex(hex);
  if (!b) return base::fail(b.error());
  return FromBytes(*b);
}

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
  auto b = decodeBase64(text);
  if (!b) return base::fail(b.error());
  return FromBytes(*b);
}

void writeJSON(json::Writer& w, const Thash& h) { w.string(h.String()); }
void writeJSON(json::Writer& w, const Tkey& k) { w.string(k.String()); }
void writeJSON(json::Writer& w, const Tsignature& s) { w.string(s.String()); }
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
  if (*obj == nullptr) return base::ok();
  Treceipt r = out;
  if (auto e = json::decodeField(**obj, "Treceipt", "Hash", r.Hash); !e) return e;
  if (auto e = json::decodeField(**obj, "Treceipt", "HashSignature", r.HashSignature); !e) return e;
  out = r;
  return base::ok();
}

std::string Repr(const Thash& h) { return fmt::format("fenwox.Thash(\"{}\")", h.String()); }
std::string Repr(const Tkey& k) { return fmt::format("fenwox.Tkey(\"{}\")", k.String()); }
std::string Repr(const Tsignature& s) { return fmt::format("fenwox.Tsignature(\"{}\")", s.String()); }
std::string Repr(const Treceipt& r) {
  return fmt::format("fenwox.Treceipt{{Hash:{}, HashSignature:{}}}", Repr(r.Hash), Repr(r.HashSignature));
}

}  // namespace fenwox::common::fenwox
