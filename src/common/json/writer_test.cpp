/*
 * Compares the writer's exact output with expected text, then exercises its structure checks and
 * its streaming. Tables of cases drive the tests of escapes, top-level values and misuse; where a
 * case needs a `Writer` it gets a fresh one, since a writer takes a single document. Escaped
 * strings also go through a parser, to show that they are valid JSON and keep their content.
 * `RecordingSink` counts the pieces it receives and can refuse them.
 */
#include "common/json/writer.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/fault.h"
#include "common/json/decode.h"

namespace fenwox::common::json {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\rcr\ttab", R"("line\nfeed\rcr\ttab")"},
      {std::string("nul\0bell\x07\x1f", 10), R"("nul\u0000bell\u0007\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u20ac \u00a3 \U0001F600", "\"\u20ac \u00a3 \U0001F600\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(quoteString(tc.in), tc.out) << tc.in;
    // Whatever the input, the output is valid JSON.
    boost::system::error_code ec;
    boost::json::parse(tc.out, ec);
    EXPECT_FALSE(ec) << tc.out;
  }
}

// After the 128 ASCII characters come U+00E9, which takes two bytes, and the first and last code
// points that take three (U+0800, U+FFFF) and four (U+10000, U+10FFFF).
TEST(JsonWriterTest, ValidUtf8RoundTripsThroughAParser) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\u00e9\u0800\uffff\U00010000\U0010FFFF";
  auto v = parse(quoteString(all));
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->value().is_string());
  EXPECT_EQ(std::string(v->value().get_string()), all);
}

// "Zeta" before "Alpha" shows that members keep the order of the calls. The 1500000 ns are 1.5 ms,
// written as .0015 without trailing zeros, and 18446744073709551615 is the largest uint64_t,
// beyond what `integer` can take.
TEST(JsonWriterTest, DocumentStructure) {
  Writer w;
  w.beginObject();
  w.member("Zeta", int64_t{-5});
  w.member("Alpha", "x<y");
  w.key("Empty").beginArray().endArray();
  w.key("List").beginArray().integer(1).unsignedInteger(18446744073709551615u).boolean(false).null().endArray();
  w.key("Nested").beginObject().member("T", base::Time::utc(std::chrono::sys_days{std::chrono::year{2026} / 12 / 20} +
                                                             std::chrono::nanoseconds{1500000}))
      .endObject();
  w.key("Raw").raw("{\"a\":1}");
  w.member("Yes", true);
  w.endObject();
  EXPECT_TRUE(w.complete());
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(w.take(),
            "{\"Zeta\":-5,\"Alpha\":\"x\\u003cy\",\"Empty\":[],\"List\":[1,18446744073709551615,false,null],"
            "\"Nested\":{\"T\":\"2026-12-20T00:00:00.0015Z\"},\"Raw\":{\"a\":1},\"Yes\":true}\n");
}

TEST(JsonWriterTest, MembersOfEveryIntegerTypeAndLists) {
  Writer w;
  std::vector<int> none, some{3, -4};
  w.beginObject();
  // The 8-bit values must come out as numbers, not characters. 1 << 63 is one more than int64_t
  // holds, so it has to take the unsigned path.
  w.member("i", 5).member("u8", uint8_t{200}).member("i8", int8_t{-7}).member("u64", uint64_t{1} << 63);
  w.member("b", false).member("s", std::string("x"));
  w.key("none").array(none, [](Writer& out, int v) { out.integer(v); });
  w.key("some").array(some, [](Writer& out, int v) { out.integer(v); });
  w.endObject();
  // Without `finish` the text has no closing line feed.
  EXPECT_EQ(w.take(), R"({"i":5,"u8":200,"i8":-7,"u64":9223372036854775808,"b":false,"s":"x","none":[],"some":[3,-4]})");
}

// `field` chooses the writer method by type; an optional with a value is unwrapped and goes
// through `writeValue` again, which is how "when" reaches `time`.
TEST(JsonWriterTest, FieldsOfEveryKind) {
  std::optional<std::string> absent, present = "p";
  std::optional<int64_t> n = -1;
  std::optional<base::Time> when = base::Time::utc(std::chrono::sys_days{std::chrono::year{2000} / 1 / 1});
  Writer w;
  w.beginObject()
      .field("absent", absent)
      .field("present", present)
      .field("n", n)
      .field("when", when)
      .field("text", std::string_view("a>b"))
      .field("flag", true)
      .field("u", uint32_t{7})
      .endObject();
  EXPECT_EQ(w.take(),
            R"({"absent":null,"present":"p","n":-1,"when":"2000-01-01T00:00:00Z","text":"a\u003eb","flag":true,"u":7})");
}

// The comma in [[],{}] depends on the end of the inner list setting the flag that its beginning
// cleared.
TEST(JsonWriterTest, TopLevelScalarsAndEmptyContainers) {
  const struct {
    std::function<void(Writer&)> write;
    const char* text;
  } cases[] = {
      {[](Writer& w) { w.beginArray().endArray(); }, "[]\n"},
      {[](Writer& w) { w.beginObject().endObject(); }, "{}\n"},
      {[](Writer& w) { w.string("a&b"); }, "\"a\\u0026b\"\n"},
      {[](Writer& w) { w.null(); }, "null\n"},
      {[](Writer& w) { w.beginArray().beginArray().endArray().beginObject().endObject().endArray(); },
       "[[],{}]\n"},
  };
  for (const auto& tc : cases) {
    Writer w;
    tc.write(w);
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(w.take(), tc.text);
  }
}

// In each case the calls before the last are valid, and the last one must throw.
TEST(JsonWriterTest, MisuseFaults) {
  const struct {
    const char* name;
    std::function<void(Writer&)> misuse;
  } cases[] = {
      {"value without key", [](Writer& w) { w.beginObject().integer(1); }},
      {"key in array", [](Writer& w) { w.beginArray().key("a"); }},
      {"key at top level", [](Writer& w) { w.key("a"); }},
      {"two keys", [](Writer& w) { w.beginObject().key("a").key("b"); }},
      {"end object after key", [](Writer& w) { w.beginObject().key("a").endObject(); }},
      {"end array in object", [](Writer& w) { w.beginObject().endArray(); }},
      {"end object in array", [](Writer& w) { w.beginArray().endObject(); }},
      {"end without begin", [](Writer& w) { w.endArray(); }},
      {"second document", [](Writer& w) { w.integer(1).integer(2); }},
      {"finish incomplete", [](Writer& w) { w.beginArray(); (void)w.finish(); }},
      {"finish empty", [](Writer& w) { (void)w.finish(); }},
      {"finish twice", [](Writer& w) { w.null(); (void)w.finish(); (void)w.finish(); }},
  };
  for (const auto& tc : cases) {
    Writer w;
    EXPECT_THROW(tc.misuse(w), base::Fault) << tc.name;
  }
}

// A sink that records each piece it receives and can fail.
class RecordingSink : public base::Writer {
 public:
  base::Result<void> write(std::span<const char> data) override {
    // Counted before the failure check, so a refused piece counts as well.
    ++pieces;
    largest = std::max(largest, data.size());
    if (failAfter >= 0 && pieces > failAfter) return base::fail(base::errorf("sink full"));
    text.append(data.data(), data.size());
    return base::ok();
  }
  std::string text;
  int pieces = 0;
  int failAfter = -1;
  size_t largest = 0;
};

// Each element adds 10 bytes, counting its comma or the opening bracket, so the buffer spills at
// 16390, the first multiple of 10 that reaches 16384. The 200001 bytes up to the closing bracket
// make 12 spills before `finish`, which passes on the short rest.
TEST(JsonWriterTest, StreamsToASinkInBoundedPieces) {
  RecordingSink sink;
  Writer w(sink);
  std::string expected = "[";
  w.beginArray();
  for (int i = 0; i < 20000; ++i) {
    w.string("element");
    expected += i ? ",\"element\"" : "\"element\"";
  }
  w.endArray();
  expected += "]\n";
  // Text is passed on while it is written, not only at the end.
  EXPECT_GT(sink.pieces, 5);
  EXPECT_LT(w.buffer().size(), 17 * 1024u);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(sink.text, expected);
  EXPECT_LT(sink.largest, 17 * 1024u);
  EXPECT_TRUE(w.buffer().empty());
}

TEST(JsonWriterTest, FirstSinkErrorSticks) {
  RecordingSink sink;
  sink.failAfter = 1;
  Writer w(sink);
  w.beginArray();
  // At 27 bytes an element this is about 270000 bytes, enough for 16 spills. The sink accepts the
  // first piece and refuses the second; later calls still return normally, and the error appears
  // in `finish`.
  for (int i = 0; i < 10000; ++i) w.string("some longer element text");
  w.endArray();
  auto r = w.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sink full");
  EXPECT_EQ(sink.pieces, 2) << "no writes after the failure";
}

}  // namespace
}  // namespace fenwox::common::json
