/*
 * Checks the key's text, JSON and hash behaviour against the known SHA-256 digest of empty input
 * and keys hashed from short strings. The parsing tests are tables that pair an input with the
 * expected error or resulting key text, so a new case is one more row.
 */
#include "oxel/key.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "base/fault.h"

namespace fenwox::oxel {
namespace {

// SHA-256 of zero bytes, a fixed point independent of the code under test.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SKeyTest, EmptyContentKeyTextAndJson) {
  SKey k = SumKey(std::string_view());
  EXPECT_EQ(k.String(), kEmptyDigest);
  EXPECT_EQ(k.MarshalJSON(), "\"" + std::string(kEmptyDigest) + "\"");
  EXPECT_EQ(k.MarshalJSON().size(), 66u);
  EXPECT_EQ(fmt::format("{}", k), kEmptyDigest);
  EXPECT_EQ(k.shortHex(), "e3b0c442");
  EXPECT_FALSE(k.isZero());
  EXPECT_TRUE(kZeroKey.isZero());
  EXPECT_EQ(kZeroKey.shortHex(), "00000000");
}

TEST(SKeyTest, ParseKey) {
  struct Case {
    std::string text;
    std::string error;  // empty: success
  };
  // Upper-case input must parse to the same key, whose text comes back in lower case.
  std::string upper(kEmptyDigest);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string withG(kEmptyDigest);
  // Replacing one digit keeps the length at 64, so the text passes the length check and reaches
  // the hex decoder.
  withG[10] = 'g';
  const Case cases[] = {
      {std::string(kEmptyDigest), ""},
      {upper, ""},
      {std::string(kEmptyDigest.substr(0, 63)), "Invalid key length"},
      {std::string(kEmptyDigest) + "0", "Invalid key length"},
      {"", "Invalid key length"},
      {withG, "invalid hexadecimal byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto k = ParseKey(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(k) << c.text;
      EXPECT_EQ(k->String(), kEmptyDigest);
    } else {
      ASSERT_FALSE(k) << c.text;
      EXPECT_EQ(k.error().message(), c.error);
    }
  }
  EXPECT_EQ(MustParseKey(upper), SumKey(std::string_view()));
  // Two valid digits are still a fault here, because the full length is required; decodeHexPrefix
  // would accept them.
  EXPECT_THROW(MustParseKey("00"), base::Fault);
}

TEST(SKeyTest, UnmarshalJson) {
  // A non-zero starting key makes it visible which bytes a decode replaced and which it kept.
  SKey base = SumKey(std::string_view("x"));
  struct Case {
    std::string json;
    bool ok;
    std::string expect;  // the key's text afterwards
  };
  const std::string baseText = base.String();
  // Four digits replace two bytes, so the expected text keeps the base from character 4 on; an
  // empty string succeeds and changes nothing. The failing rows all expect the base text, which
  // proves that a failed decode leaves no partial write. "null" is valid JSON and fails on its
  // type, whereas the unterminated string fails in the parser.
  const Case cases[] = {
      {"\"" + std::string(kEmptyDigest) + "\"", true, std::string(kEmptyDigest)},
      {"\"" + std::string(kEmptyDigest.substr(0, 4)) + "\"", true, std::string(kEmptyDigest.substr(0, 4)) + baseText.substr(4)},
      {"\"ABCD\"", true, "abcd" + baseText.substr(4)},
      {"\"\"", true, baseText},
      {"\"abc\"", false, baseText},
      {"\"zz\"", false, baseText},
      {"\"" + std::string(kEmptyDigest) + "00\"", false, baseText},
      {"42", false, baseText},
      {"null", false, baseText},
      {"\"ab", false, baseText},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh copy, so one case cannot affect the next.
    SKey k = base;
    auto r = k.UnmarshalJSON(c.json);
    EXPECT_EQ(bool(r), c.ok) << c.json;
    EXPECT_EQ(k.String(), c.expect) << c.json;
  }
}

TEST(SKeyTest, BoostJsonConversions) {
  SKey k = SumKey(std::string_view("abc"));
  boost::json::value v = boost::json::value_from(k);
  EXPECT_EQ(boost::json::serialize(v), k.MarshalJSON());
  EXPECT_EQ(boost::json::value_to<SKey>(v), k);
  boost::json::object o{{"Key", boost::json::value_from(k)}};
  EXPECT_EQ(boost::json::serialize(o), "{\"Key\":" + k.MarshalJSON() + "}");
  // A number parses as JSON but is not a string, so value_to throws where keyFromJson would return
  // an error.
  EXPECT_THROW(boost::json::value_to<SKey>(boost::json::value(7)), boost::system::system_error);
  auto bad = keyFromJson(boost::json::value("xyz"));
  EXPECT_FALSE(bad);
  auto good = keyFromJson(v);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, k);
}

TEST(SKeyTest, HashAndOrder) {
  SKey a = SumKey(std::string_view("a"));
  SKey b = SumKey(std::string_view("b"));
  // The hash is read from the leading digest bytes, so for these fixed inputs the inequality is
  // deterministic.
  EXPECT_NE(std::hash<SKey>{}(a), std::hash<SKey>{}(b));
  EXPECT_NE(a, b);
  EXPECT_EQ(a, MustParseKey(a.String()));
}

}  // namespace
}  // namespace fenwox::oxel
