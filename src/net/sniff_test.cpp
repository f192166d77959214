/*
 * Checks detectContentType against a table of short samples, one named row per case, and then
 * checks the edge of the sniffing window. The rows cover signatures from each stage of the
 * detector as well as the fallbacks to text and binary.
 */
#include "net/sniff.h"

#include <gtest/gtest.h>

namespace fenwox::net {
namespace {

TEST(Sniff, DetectContentType) {
  using namespace std::string_literals;
  // data is a std::string so that rows written with the s suffix keep their NUL bytes; without the
  // suffix, a literal would end at its first NUL.
  struct Case {
    std::string name, data, type;
  };
  // Some literals are split so that a hex escape does not swallow the next letter, as with "\x18"
  // before "ftyp". The mp4 row declares a box of 0x18 = 24 bytes, exactly its own length, and
  // matches on the brand at offset 8.
  std::vector<Case> cases = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"text", "Fenwox Client", "text/plain; charset=utf-8"},
      {"html doc", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html with space", "  \n<HTML>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag needs terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"paragraph", "<p>hi", "text/html; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"gif", "GIF89a....", "image/gif"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A rest"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"bmp", "BM0000", "image/bmp"},
      {"ico", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp3", "ID3\x03"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3"s, "video/webm"},
      {"woff2", "wOF2....", "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04"s, "application/zip"},
      {"wasm", "\x00\x61\x73\x6D\x01"s, "application/wasm"},
      {"binary", "\x01\x02\x03"s, "application/octet-stream"},
      {"nul inside text", "abc\x00" "def"s, "application/octet-stream"},
      {"escape is text", "line\x1b[0m"s, "text/plain; charset=utf-8"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name printed with it tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.type) << c.name;
  // Only the first 512 bytes count: binary after them does not matter.
  EXPECT_EQ(detectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  // Here the control byte sits at index 511, the last one inside the window, so it still decides
  // the answer.
  EXPECT_EQ(detectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

}  // namespace
}  // namespace fenwox::net
