/*
 * Checks the JSON decoding helpers from parsing a text, through finding a member by name, to
 * storing it in a typed field. The cases fix what null, missing, repeated, mistyped and
 * out-of-range members do to a target, and the exact errors they give. The later tests cover
 * rawText, which must give back a string as the document spelled it, although the value tree holds
 * it decoded. Values are read while their document is still in scope, since the document owns
 * their memory.
 */
#include "common/json/decode.h"

#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fenwox::common::json {
namespace {

TEST(JsonDecodeTest, ParseErrors) {
  // Only the "json: " prefix is compared, because the rest of the message is Boost.JSON's own
  // text.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"unterminated", "1 2"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();
  }
  EXPECT_TRUE(parse("  {\"a\": [1, 2]}\n"));
  // Nesting is bounded, so a hostile document cannot exhaust the stack.
  EXPECT_FALSE(parse(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(JsonDecodeTest, FieldsMatchWithoutRegardToCaseLastWins) {
  // To the parser "price" and "PRICE" are different keys, so the tree holds both; findField goes
  // through all members and keeps the last match, "b".
  auto v = parse(R"({"price":"a","PRICE":"b","Other":1,"prIce2":2})");
  ASSERT_TRUE(v);
  const auto& o = v->value().get_object();
  const auto* f = findField(o, "Price");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(f->get_string()), "b");
  EXPECT_NE(findField(o, "other"), nullptr);
  // The whole name must match: "Pric" is only a prefix, just as "prIce2" above is not taken for
  // "Price".
  EXPECT_EQ(findField(o, "Pric"), nullptr);
  EXPECT_EQ(findField(o, "Missing"), nullptr);
}

TEST(JsonDecodeTest, PlainFields) {
  auto v = parse(R"({"S":"text","B":true,"N":-12,"Null":null,"T":"2026-12-20T10:00:00.5+01:00"})");
  ASSERT_TRUE(v);
  const auto& o = v->value().get_object();
  std::string s = "old";
  bool b = false;
  int64_t n = 0;
  base::Time t;
  ASSERT_TRUE(decodeField(o, "R", "s", s));
  ASSERT_TRUE(decodeField(o, "R", "b", b));
  ASSERT_TRUE(decodeField(o, "R", "n", n));
  ASSERT_TRUE(decodeField(o, "R", "t", t));
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, -12);
  // Offset and fraction must both survive, so the time is not merely kept as an instant in UTC.
  EXPECT_EQ(base::formatRFC3339(t), "2026-12-20T10:00:00.5+01:00");

  // null and missing members leave plain fields alone and clear optional ones.
  std::string keep = "keep";
  std::optional<std::string> opt = "present";
  ASSERT_TRUE(decodeField(o, "R", "Null", keep));
  ASSERT_TRUE(decodeField(o, "R", "Missing", keep));
  EXPECT_EQ(keep, "keep");
  // A missing member returns before any decoder runs, so the optional keeps its value. The null
  // below does reach the optional's decoder, which clears it.
  ASSERT_TRUE(decodeField(o, "R", "Missing", opt));
  EXPECT_EQ(opt, "present");
  ASSERT_TRUE(decodeField(o, "R", "Null", opt));
  EXPECT_FALSE(opt);
  ASSERT_TRUE(decodeField(o, "R", "S", opt));
  EXPECT_EQ(opt, "text");
}

TEST(JsonDecodeTest, TypeAndRangeErrorsLeaveTheTargetUnchanged) {
  // 128 and -129 are the first values on either side of the int8 range. Huge is 2^64 - 1, which
  // the parser holds as unsigned, so it takes the unsigned branch of decodeInteger and fails
  // against the int64 maximum.
  auto v = parse(R"({"S":5,"B":"yes","I":"1","Big":128,"Neg":-129,"Frac":1.5,"Huge":18446744073709551615,
                     "T":"yesterday","TN":3})");
  ASSERT_TRUE(v);
  const auto& o = v->value().get_object();
  std::string s = "s";
  bool b = true;
  int8_t i8 = 7;
  int64_t i64 = 7;
  base::Time t;
  const struct {
    // The targets differ in type, so each case wraps its call; capturing by reference lets the
    // checks after the loop see the real targets.
    std::function<base::Result<void>()> decode;
    std::string error;
  } cases[] = {
      {[&] { return decodeField(o, "R", "S", s); }, "json: cannot unmarshal number into field R.S of type string"},
      {[&] { return decodeField(o, "R", "B", b); }, "json: cannot unmarshal string into field R.B of type bool"},
      {[&] { return decodeField(o, "R", "I", i8); }, "json: cannot unmarshal string into field R.I of type int8"},
      {[&] { return decodeField(o, "R", "Big", i8); }, "json: cannot unmarshal number 128 into field R.Big of type int8"},
      {[&] { return decodeField(o, "R", "Neg", i8); },
       "json: cannot unmarshal number -129 into field R.Neg of type int8"},
      {[&] { return decodeField(o, "R", "Frac", i64); },
       "json: cannot unmarshal number 1.5E0 into field R.Frac of type int64"},
      {[&] { return decodeField(o, "R", "Huge", i64); },
       "json: cannot unmarshal number 18446744073709551615 into field R.Huge of type int64"},
      {[&] { return decodeField(o, "R", "TN", t); }, "json: cannot unmarshal number into field R.TN of type time"},
  };
  for (const auto& tc : cases) {
    auto r = tc.decode();
    ASSERT_FALSE(r) << tc.error;
    EXPECT_EQ(r.error().message(), tc.error);
  }
  // The time parser's error passes through as it is, without the field name that type errors
  // carry.
  auto bad = decodeField(o, "R", "T", t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parsing time \"yesterday\": not an RFC 3339 time");
  EXPECT_EQ(s, "s");
  EXPECT_TRUE(b);
  EXPECT_EQ(i8, 7);
  EXPECT_EQ(i64, 7);
  EXPECT_TRUE(t.isZero());
}

// Time members take every RFC 3339 year and print back as they came.
TEST(JsonDecodeTest, TimesOfEveryYear) {
  // A signed 64-bit count of nanoseconds from 1970 reaches only from September 1677 to April 2262,
  // so several of these times would not fit one. Year 0000 counts as a leap year, which makes its
  // 29 February valid.
  for (const char* text : {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z",
                           "2261-12-31T23:59:59.999999999-23:59", "2263-01-01T00:00:00.5+01:00",
                           "9999-12-31T23:59:59.999999999+23:59", "0000-02-29T00:00:00-23:59"}) {
    auto doc = parse(fmt::format(R"({{"T":"{}"}})", text));
    ASSERT_TRUE(doc);
    // Starting from another valid time shows that the member was really stored.
    base::Time t = *base::parseRFC3339("2026-12-20T10:00:00Z");
    auto r = decodeField(doc->value().get_object(), "R", "T", t);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(base::formatRFC3339(t), text);
  }
}

TEST(JsonDecodeTest, RecordObjectAndRawText) {
  auto obj = parse("{}");
  auto arr = parse("[1]");
  auto nul = parse("null");
  ASSERT_TRUE(obj && arr && nul);
  auto r1 = recordObject(*obj, "Bid");
  ASSERT_TRUE(r1);
  EXPECT_NE(*r1, nullptr);
  auto r2 = recordObject(*nul, "Bid");
  // Null is a success that carries a null pointer, so callers must test the pointer as well as the
  // result.
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, nullptr);
  auto r3 = recordObject(*arr, "Bid");
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "json: cannot unmarshal array into a value of type Bid");

  auto s = parse(R"("a\"b")");
  ASSERT_TRUE(s);
  // The backslash in the text makes parse note the raw spelling, and rawText finds that note
  // through the value's storage.
  EXPECT_EQ(rawText(*s), R"("a\"b")");
  // A value made in memory has no document text: its content is quoted as it stands.
  EXPECT_EQ(rawText(boost::json::value(boost::json::string("a\"b"))), "\"a\"b\"");
  EXPECT_EQ(rawText(boost::json::value(boost::json::string("plain"))), "\"plain\"");
  EXPECT_EQ(rawText(*arr), "[1]");
  EXPECT_EQ(rawText(*nul), "null");
}

}  // namespace
}  // namespace fenwox::common::json

namespace fenwox::common::json {
namespace {

// The raw text of a string is the bytes between its quotes as the document
// has them, wherever the string stands, and that of the member that counts
// when names repeat.
TEST(JsonDecodeTest, RawTextIsTheDocumentsBytes) {
  auto doc = parse(R"( {"a":"x\u0041", "b":[1, "\n", {"c":"\"q\"", "d":true}, [[ "\/" ]]], "e":"plain",
                        "A":"\\", "f":"\u0031", "f":"1", "g":"1", "g":"\u0031", "h":{"k":"\t"}, "h":{"k":"t", "l":"\b"},
                        "\u0069":"x", "i":"\u0079", "j\u006a":"\f", "n":-1.5e3,"z":"\u00e9"} )");
  ASSERT_TRUE(doc) << doc.error().message();
  const auto& o = doc->value().get_object();
  // Looks names up by exact key, because findField ignores case and would return the member "A"
  // for "a".
  auto raw = [&](std::string_view name) { return rawText(o.at(name)); };
  EXPECT_EQ(raw("a"), R"("x\u0041")");
  const auto& b = o.at("b").get_array();
  // Numbers are skipped but still counted, so the string after the 1 pairs with element 1.
  EXPECT_EQ(rawText(b[1]), R"("\n")");
  EXPECT_EQ(rawText(b[2].get_object().at("c")), R"("\"q\"")");
  EXPECT_EQ(rawText(b[3].get_array()[0].get_array()[0]), R"("\/")");
  EXPECT_EQ(raw("e"), R"("plain")");
  EXPECT_EQ(raw("A"), R"("\\")");
  EXPECT_EQ(raw("f"), R"("1")");
  EXPECT_EQ(raw("g"), R"("\u0031")");
  EXPECT_EQ(rawText(o.at("h").get_object().at("k")), R"("t")");
  EXPECT_EQ(rawText(o.at("h").get_object().at("l")), R"("\b")");
  EXPECT_EQ(raw("i"), R"("\u0079")");
  EXPECT_EQ(raw("jj"), R"("\f")");
  EXPECT_EQ(raw("z"), R"("\u00e9")");
  // The decoded text is as ever.
  EXPECT_EQ(std::string_view(o.at("a").get_string()), "xA");
  // The decoded value holds the two UTF-8 bytes of the character, while its raw text above keeps
  // the six-character escape.
  EXPECT_EQ(std::string_view(o.at("z").get_string()), "\xc3\xa9");
}

}  // namespace
}  // namespace fenwox::common::json
