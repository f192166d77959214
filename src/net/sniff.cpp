/*
 * Sniffs a media type by trying signatures in a fixed order and returning at the first match.
 * detectContentType cuts the input to its window, tries HTML tags and XML past leading whitespace,
 * then runs the other signatures from byte 0 through the helpers for exact prefixes, masked
 * patterns and MP4 boxes. Only input that matches no signature reaches the final scan, which
 * separates binary from plain text. That scan has to stay last, because several signatures, such
 * as the icon and WebAssembly ones, contain bytes it would call binary. No state is kept between
 * calls.
 */
#include "net/sniff.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace fenwox::net {

namespace {

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }  // tag-terminating byte

// Bytes the sniffing standard counts as binary data.
bool isBinary(unsigned char b) {
  // The gaps in these ranges leave tab, line feed, form feed, carriage return and escape (0x1b) as
  // text. Bytes from 0x20 up also pass, so UTF-8 sequences do not make a body binary.
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

std::string_view skipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML tag opener: the case-insensitive pattern, then a tag-terminating byte.
bool htmlSig(std::string_view data, std::string_view pat) {
  std::string_view d = skipWS(data);
  // The extra byte is the terminator, so a bare "<html" at the end of the data is no match, and
  // the read of d[pat.size()] below stays in range.
  if (d.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char p = static_cast<unsigned char>(pat[i]);
    // Case is ignored only where the pattern has a capital: 'h' (0x68) becomes 'H' (0x48). Other
    // bytes, like the '1' in "<H1", must match exactly.
    if (p >= 'A' && p <= 'Z') b &= 0xDF;  // upper-cases letters
    if (b != p) return false;
  }
  return isTT(static_cast<unsigned char>(d[pat.size()]));
}

// Byte-by-byte (data & mask) == pattern.
bool masked(std::string_view data, std::string_view mask, std::string_view pat, bool skipWhitespace) {
  std::string_view d = skipWhitespace ? skipWS(data) : data;
  // Data shorter than the whole pattern fails even where the mask's last bytes are zero.
  if (pat.size() != mask.size() || d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// substr clamps to the data's length, so data shorter than the signature compares unequal.
bool prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// Looks for a brand starting with "mp4" in a leading "ftyp" box. Brands are four bytes each, at
// offset 8 and from offset 16 to the end of the box.
bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  uint32_t boxSize = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // The whole box must lie within the data, which keeps the reads below in range. As the caller
  // passes at most 512 bytes, a longer box is not recognised.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Takes the length from the literal, so signatures keep their embedded NUL bytes; building a view
// from a plain pointer would stop at the first one.
constexpr std::string_view operator""_b(const char* s, size_t n) { return std::string_view(s, n); }

}  // namespace

std::string detectContentType(std::string_view data) {
  std::string_view d = data.substr(0, sniffLen);

  static constexpr std::array<std::string_view, 17> htmlTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P", "<!--"};
  // The order of the tags does not matter: "<body>" fails "<B" because 'o' is no terminator, and a
  // later entry matches it.
  for (auto tag : htmlTags) {
    if (htmlSig(d, tag)) return "text/html; charset=utf-8";
  }
  if (masked(d, "\xFF\xFF\xFF\xFF\xFF"_b, "<?xml"_b, true)) return "text/xml; charset=utf-8";

  struct Exact {
    std::string_view sig;
    const char* type;
  };
  static constexpr Exact early[] = {
      {"%PDF-"_b, "application/pdf"},
      {"%!PS-Adobe-"_b, "application/postscript"},
  };
  for (const auto& e : early) {
    if (prefix(d, e.sig)) return e.type;
  }
  // Byte-order marks.
  if (masked(d, "\xFF\xFF\x00\x00"_b, "\xFE\xFF\x00\x00"_b, false)) return "text/plain; charset=utf-16be";
  // The two zero mask bytes accept any values but still require four bytes of data. These checks
  // precede the binary scan, since UTF-16 text usually holds NUL bytes.
  if (masked(d, "\xFF\xFF\x00\x00"_b, "\xFF\xFE\x00\x00"_b, false)) return "text/plain; charset=utf-16le";
  if (masked(d, "\xFF\xFF\xFF\x00"_b, "\xEF\xBB\xBF\x00"_b, false)) return "text/plain; charset=utf-8";

  static constexpr Exact images[] = {
      {"\x00\x00\x01\x00"_b, "image/x-icon"},
      {"\x00\x00\x02\x00"_b, "image/x-icon"},
      {"BM"_b, "image/bmp"},
      {"GIF87a"_b, "image/gif"},
      {"GIF89a"_b, "image/gif"},
  };
  for (const auto& e : images) {
    if (prefix(d, e.sig)) return e.type;
  }
  // The zero mask bytes skip the four-byte RIFF size; the form type after it tells WebP, AVI and
  // WAVE apart.
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"_b, "RIFF\x00\x00\x00\x00WEBPVP"_b, false))
    return "image/webp";
  if (prefix(d, "\x89PNG\x0D\x0A\x1A\x0A"_b)) return "image/png";
  if (prefix(d, "\xFF\xD8\xFF"_b)) return "image/jpeg";

  // Audio and video.
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b, "FORM\x00\x00\x00\x00"
                                                                     "AIFF"_b,
             false))
    return "audio/aiff";
  if (masked(d, "\xFF\xFF\xFF"_b, "ID3"_b, false)) return "audio/mpeg";
  if (masked(d, "\xFF\xFF\xFF\xFF\xFF"_b, "OggS\x00"_b, false)) return "application/ogg";
  if (masked(d, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"_b, "MThd\x00\x00\x00\x06"_b, false)) return "audio/midi";
  // The literal is split because a hex escape takes every hex digit that follows, so the 'A' of
  // "AVI " would join the last \x00.
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b, "RIFF\x00\x00\x00\x00"
                                                                     "AVI "_b,
             false))
    return "video/avi";
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b, "RIFF\x00\x00\x00\x00"
                                                                     "WAVE"_b,
             false))
    return "audio/wave";
  if (mp4(d)) return "video/mp4";
  if (prefix(d, "\x1A\x45\xDF\xA3"_b)) return "video/webm";

  // Fonts.
  {
    // Ignores the first 34 bytes and requires "LP" at offsets 34 and 35, so the data needs at
    // least 36 bytes.
    std::string mask(34, '\0');
    mask += "\xFF\xFF";
    std::string pat(34, '\0');
    pat += "LP";
    if (masked(d, mask, pat, false)) return "application/vnd.ms-fontobject";
  }
  static constexpr Exact late[] = {
      {"\x00\x01\x00\x00"_b, "font/ttf"},
      {"OTTO"_b, "font/otf"},
      {"ttcf"_b, "font/collection"},
      {"wOFF"_b, "font/woff"},
      {"wOF2"_b, "font/woff2"},
      // Archives.
      {"\x1F\x8B\x08"_b, "application/x-gzip"},
      {"PK\x03\x04"_b, "application/zip"},
      {"Rar!\x1A\x07\x00"_b, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"_b, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"_b, "application/wasm"},
  };
  for (const auto& e : late) {
    if (prefix(d, e.sig)) return e.type;
  }

  // Empty input skips this loop and is answered as plain text.
  for (char c : d) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace fenwox::net
