/*
 * Checks how fixed-size byte values, a receipt record built from two of them and an article id
 * turn into text, and for all but the id also into JSON and back. A known value is encoded and
 * read back into a fresh one, and then malformed or mistyped JSON is decoded and the exact error
 * message compared. Targets hold recognisable contents before each bad input, because a failed
 * decoding must leave them as they were.
 */
#include "common/fenwox/values.h"

#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "common/fenwox/article.h"
#include "common/json/decode.h"

namespace fenwox::common::fenwox {
namespace {

// Adds quotes without escaping, so it suits only text free of quotes, backslashes and control
// characters, as hex and base64 are.
std::string jsonQuoted(const std::string& s) { return "\"" + s + "\""; }

std::string hexDigits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("0123456789abcdef"[(i * 7) % 16]);
  return s;
}

TEST(ThashTest, TextAndJSONForms) {
  Thash h;
  // The sum passes 0xFF at i = 16 and the cast wraps it, so the bytes run from F0 to FF and then
  // from 00 to 0F, covering digits that need a leading zero.
  for (size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<unsigned char>(0xF0 + i);
  std::string hex = base::hexEncode(h.view());
  EXPECT_EQ(h.String(), hex);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 6), "f0f1f2");
  EXPECT_EQ(h.MarshalJSON(), jsonQuoted(hex));
  EXPECT_EQ(fmt::format("{}", h), hex);

  Thash back;
  ASSERT_TRUE(back.UnmarshalJSON(h.MarshalJSON()));
  EXPECT_EQ(back, h);
  auto fromHex = Thash::FromHex(hex);
  ASSERT_TRUE(fromHex);
  EXPECT_EQ(*fromHex, h);
}

TEST(ThashTest, DecodingEdgeCases) {
  std::string upper = hexDigits(64);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const struct {
    std::string raw;
    std::string error;  // empty: decodes
  } cases[] = {
      {jsonQuoted(upper), ""},
      {jsonQuoted(hexDigits(64)), ""},
      // JSON unescaping applies before the hex decoding.
      {"\"\\u0030" + hexDigits(64).substr(1) + "\"", ""},
      {jsonQuoted(hexDigits(62)), "Length mismatch: 31 != 32"},
      {jsonQuoted(hexDigits(66)), "Length mismatch: 33 != 32"},
      {jsonQuoted(hexDigits(63)), "odd length hex string"},
      {jsonQuoted(hexDigits(62) + "zz"), "invalid byte in hex string: 0x7a"},
      {jsonQuoted(""), "Length mismatch: 0 != 32"},
      {"null", "Length mismatch: 0 != 32"},
      {"42", "json: cannot unmarshal number into a value of type string"},
      {"[\"00\"]", "json: cannot unmarshal array into a value of type string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    Thash h;
    // Distinct fill patterns make even a partial write before an error visible when the value is
    // compared with its copy.
    h.bytes.fill(0xAB);
    const Thash before = h;
    Tkey k;
    k.bytes.fill(0xCD);
    const Tkey kBefore = k;
    auto r = h.UnmarshalJSON(tc.raw);
    auto rk = k.UnmarshalJSON(tc.raw);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(rk);
      // Accepted rows must all spell the same 32 bytes; the upper-case row comes back in lower
      // case.
      EXPECT_EQ(h.String(), hexDigits(64));
      EXPECT_EQ(k.String(), hexDigits(64));
    } else {
      ASSERT_FALSE(r);
      ASSERT_FALSE(rk);
      EXPECT_EQ(r.error().message(), tc.error);
      EXPECT_EQ(rk.error().message(), tc.error);
      EXPECT_EQ(h, before);
      EXPECT_EQ(k, kBefore);
    }
  }
  // The expected text is taken from the parser itself, so the test does not fix the wording of a
  // syntax error.
  auto bad = json::parse("{");
  ASSERT_FALSE(bad);
  Thash h;
  auto r = h.UnmarshalJSON("{");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), bad.error().message()) << "JSON errors pass unchanged";
}

TEST(TsignatureTest, FormsAndEdgeCases) {
  Tsignature s;
  for (size_t i = 0; i < 65; ++i) s.bytes[i] = static_cast<unsigned char>(i * 3);
  std::string b64 = base::base64Encode(s.view());
  EXPECT_EQ(s.String(), b64);
  // 65 bytes make 21 groups of three and one of two, so 22 * 4 = 88 characters.
  EXPECT_EQ(b64.size(), 88u);
  EXPECT_EQ(s.MarshalJSON(), jsonQuoted(b64));
  Tsignature back;
  ASSERT_TRUE(back.UnmarshalJSON(s.MarshalJSON()));
  EXPECT_EQ(back, s);

  // The position in a base64 error counts from 0, and for text that ends early it is the length,
  // as with "abc" and 3. In "ABC=" the C stands for 2, binary 000010, whose low two bits fit in no
  // byte, so the error points at the padding, byte 3.
  const struct {
    std::string raw;
    std::string error;
  } cases[] = {
      {jsonQuoted(base::base64Encode(std::string(64, 'x'))), "Length mismatch: 64 != 65"},
      {jsonQuoted(base::base64Encode(std::string(66, 'x'))), "Length mismatch: 66 != 65"},
      {jsonQuoted(""), "Length mismatch: 0 != 65"},
      {jsonQuoted("abc"), "illegal base64 data at input byte 3"},
      {jsonQuoted("ab*d"), "illegal base64 data at input byte 2"},
      {jsonQuoted("a==="), "illegal base64 data at input byte 1"},
      {jsonQuoted("aQ=c"), "illegal base64 data at input byte 3"},
      {jsonQuoted("aQ==abcd"), "illegal base64 data at input byte 4"},
      {jsonQuoted("aQ=="), "Length mismatch: 1 != 65"},
      // "b" leaves bits set that the padding drops: the "=" cannot stand.
      {jsonQuoted("ab=="), "illegal base64 data at input byte 2"},
      {jsonQuoted("ab=c"), "illegal base64 data at input byte 2"},
      {jsonQuoted("ab==abcd"), "illegal base64 data at input byte 2"},
      {jsonQuoted("ABC="), "illegal base64 data at input byte 3"},
      {"true", "json: cannot unmarshal bool into a value of type string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    Tsignature t = s;
    auto r = t.UnmarshalJSON(tc.raw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.error);
    EXPECT_EQ(t, s);
  }
}

TEST(TreceiptTest, JSONRoundTripAndFieldErrors) {
  Treceipt r;
  r.Hash.bytes.fill(0x11);
  r.HashSignature.bytes.fill(0x22);
  std::string json = r.MarshalJSON();
  EXPECT_EQ(json, "{\"Hash\":" + r.Hash.MarshalJSON() + ",\"HashSignature\":" + r.HashSignature.MarshalJSON() + "}");
  Treceipt back;
  ASSERT_TRUE(back.UnmarshalJSON(json));
  EXPECT_EQ(back, r);

  Treceipt target = r;
  // The lower-case name still reaches Hash, where "00" gives one byte. Such a length error carries
  // no field name, while the type error below names record, field and type.
  auto e = target.UnmarshalJSON(R"({"hash":"00","HashSignature":null})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Length mismatch: 1 != 32");
  EXPECT_EQ(target, r);
  auto e2 = target.UnmarshalJSON(R"({"Hash":7})");
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), "json: cannot unmarshal number into field Treceipt.Hash of type Thash");
  EXPECT_EQ(target, r);
  EXPECT_EQ(Repr(r), "fenwox.Treceipt{Hash:fenwox.Thash(\"" + r.Hash.String() + "\"), HashSignature:fenwox.Tsignature(\"" +
                         r.HashSignature.String() + "\")}");
}

TEST(ArticleIdTest, FormString) {
  // A literal plus becomes %2B, which keeps it distinct from the plus that stands for a space.
  // Characters beyond ASCII are escaped byte by byte, so the euro sign gives three escapes.
  const struct {
    std::string text;
    std::string form;
  } cases[] = {
      {"foo", "foo"},
      {"a b", "a+b"},
      {"x&y=z", "x%26y%3Dz"},
      {"A-Z_a.z~0", "A-Z_a.z~0"},
      {"100%/?#+", "100%25%2F%3F%23%2B"},
      {"\u20ac", "%E2%82%AC"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(ArticleId(tc.text).FormString(), tc.form) << tc.text;
  // Formatting gives the plain text; only FormString encodes it.
  EXPECT_EQ(fmt::format("{}", ArticleId("a b")), "a b");
}

}  // namespace
}  // namespace fenwox::common::fenwox
