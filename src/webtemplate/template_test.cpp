/*
 * Checks templates by their exact output or their error texts, from the language and its escaping
 * to limits, failing writers, file loading and parallel use. Most tests go through one helper that
 * builds a fresh set, parses the text as "t" and executes it into a string, which is why the
 * expected errors begin with "template: t:". Tests that need their own writer, a file or threads
 * work on a set directly.
 */
#include "webtemplate/template.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "webtemplate/functions.h"

namespace fenwox::webtemplate {
namespace {

// The table holds two keys. "page.x", used in the language cases, isn't one of them and so shows
// the fallback for unknown keys.
TemplateSet makeSet() {
  FunctionMap f;
  f["dict"] = dict;
  f["text"] = textFunction({{"page.home", "Home"}, {"page.account", "Account"}});
  return TemplateSet(std::move(f));
}

// Parse and execution errors come back the same way, so a case doesn't say at which stage it
// fails.
base::Result<std::string> render(std::string_view text, const Value& data) {
  TemplateSet set = makeSet();
  if (auto r = set.parse("t", text); !r) return base::fail(r.error());
  base::StringWriter out;
  if (auto r = set.execute(out, "t", data); !r) return base::fail(r.error());
  return out.text;
}

// All three entries are strings, so .Page.X in the error cases steps into a string and must fail.
Value page(std::string name) {
  return Value(Map{{"ParticipantId", Value("1Abc")}, {"ServerURL", Value("http://m/")}, {"Page", Value(std::move(name))}});
}

// Several cases differ in one detail: {{- 1}} trims the text before it and prints 1, while {{-7}}
// is a number. With an empty page name, `eq .Page "a" "b" ""` is true through its last argument,
// which shows that any match is enough.
TEST(TemplateTest, Language) {
  Value list(List{Value(1), Value(2), Value(3)});
  struct Case {
    const char* text;
    Value data;
    const char* want;
  } cases[] = {
      {"a{{.Page}}b", page("home"), "ahomeb"},
      {"{{$.ServerURL}}", page("x"), "http://m/"},
      {"[{{.Missing}}]", page("x"), "[]"},
      {"[{{.Missing.Deeper}}]", page("x"), "[]"},
      {"{{if eq .Page \"home\"}}H{{else if eq .Page \"account\"}}A{{else}}?{{end}}", page("home"), "H"},
      {"{{if eq .Page \"home\"}}H{{else if eq .Page \"account\"}}A{{else}}?{{end}}", page("account"), "A"},
      {"{{if eq .Page \"home\"}}H{{else if eq .Page \"account\"}}A{{else}}?{{end}}", page(""), "?"},
      {"{{if eq .Page \"a\" \"b\" \"\"}}one of{{end}}", page(""), "one of"},
      {"{{if ne .Page \"home\"}}not home{{end}}", page("x"), "not home"},
      {"{{if and (lt 1 2) (ge 2 2) (not false)}}yes{{end}}", Value(), "yes"},
      {"{{if or false 0 \"\"}}yes{{else}}no{{end}}", Value(), "no"},
      {"{{range .}}[{{.}}]{{end}}", list, "[1][2][3]"},
      {"{{range .}}x{{else}}empty{{end}}", Value(List{}), "empty"},
      {"{{len .}}", list, "3"},
      {"{{define \"item\"}}{{.k}}={{.v}};{{end}}{{template \"item\" dict \"k\" \"a\" \"v\" 1}}{{template \"item\" (dict \"k\" \"b\" \"v\" .Page)}}",
       page("p"), "a=1;b=p;"},
      {"{{text \"page.account\"}}|{{text \"page.home\"}}|{{text \"page.x\"}}", Value(), "Account|Home|\xC2\xA1page.x!"},
      {"a  {{- /* gone */ -}}  b", Value(), "ab"},
      {"a {{- 1}} {{2 -}} b", Value(), "a1 2b"},
      {"{{\"quote \\\" and \\\\\"}}", Value(), "quote &#34; and \\"},
      {"{{`raw \\n`}}", Value(), "raw \\n"},
      {"{{-7}}", Value(), "-7"},
      {"{{.}}", Value(true), "true"},
  };
  for (const Case& c : cases) {
    auto got = render(c.text, c.data);
    // Fatal, because the next line reads a value that a failed rendering doesn't have. The
    // streamed template text tells which case it was.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The same {{.}} must come out differently by position. In "/find?q={{.}}&n=1" the value "a&b c/d"
// becomes "a%26b%20c%2Fd" and can't add a parameter. "javascript:x" is replaced at the start of a
// URL but kept after "/file/", where it can't act as a scheme.
TEST(TemplateTest, ContextualEscaping) {
  struct Case {
    const char* text;
    Value data;
    // In a script, a value outside quotes is written as a literal with a blank on either side,
    // hence the two blanks after "=". Inside a quoted script string only its characters are
    // escaped, and no quotes are added.
    const char* want;
  } cases[] = {
      {"<p>{{.}}</p>", Value("<b>&\"'"), "<p>&lt;b&gt;&amp;&#34;&#39;</p>"},
      {"<p title=\"{{.}}\">", Value("a\"b<"), "<p title=\"a&#34;b&lt;\">"},
      {"<p title='{{.}}'>", Value("it's"), "<p title='it&#39;s'>"},
      {"<p title={{.}}>", Value("a b=c`"), "<p title=a&#32;b&#61;c&#96;>"},
      {"<a href=\"{{.}}\">", Value("javascript:alert(1)"), "<a href=\"#unsafe\">"},
      {"<a href=\"{{.}}\">", Value(" JavaScript:x"), "<a href=\"#unsafe\">"},
      {"<a href=\"{{.}}\">", Value("https://h/a b?x=1&y=\"2\""), "<a href=\"https://h/a%20b?x=1&amp;y=%222%22\">"},
      {"<a href=\"/file/{{.}}\">", Value("javascript:x"), "<a href=\"/file/javascript:x\">"},
      {"<a href=\"/find?q={{.}}&n=1\">", Value("a&b c/d"), "<a href=\"/find?q=a%26b%20c%2Fd&n=1\">"},
      {"<img src={{.}}>", Value("data:text/html,x"), "<img src=#unsafe>"},
      {"<script>var x = {{.}};</script>", Value("</script><b>"),
       "<script>var x =  \"\\u003c/script\\u003e\\u003cb\\u003e\" ;</script>"},
      {"<script>var n = {{.}};</script>", Value(42), "<script>var n =  42 ;</script>"},
      {"<script>var m = {{.}};</script>", Value(Map{{"a", Value(List{Value(true), Value()})}}),
       "<script>var m =  {\"a\":[true,null]} ;</script>"},
      {"<script>var s = '{{.}}';</script>", Value("';alert(1)//"), "<script>var s = '\\u0027;alert(1)\\u002f\\u002f';</script>"},
      {"<script>var s = \"a\\\"{{.}}\";</script>", Value("\"\n"), "<script>var s = \"a\\\"\\u0022\\n\";</script>"},
      {"<script>// {{.}}\n{{.}}</script>", Value(1), "<script>// \n 1 </script>"},
      {"<SCRIPT>x</Script><p>{{.}}</p>", Value("<"), "<SCRIPT>x</Script><p>&lt;</p>"},
      {"<button onclick=\"f({{.}})\">", Value("a\""), "<button onclick=\"f( &#34;a\\&#34;&#34; )\">"},
      {"<button onclick=\"f('{{.}}')\">", Value("x'y"), "<button onclick=\"f('x\\u0027y')\">"},
      {"<!-- {{.}} --><p>{{.}}</p>", Value("c"), "<!--  --><p>c</p>"},
      {"<title>{{.}}</title>", Value("</title><x>"), "<title>&lt;/title&gt;&lt;x&gt;</title>"},
      {"<textarea>{{.}}</textarea>", Value("<b>"), "<textarea>&lt;b&gt;</textarea>"},
      {"<div style=\"color: {{.}}\">", Value("red;background:url(x)"), "<div style=\"color: unsafe\">"},
      {"<div style=\"color: {{.}}\">", Value("#ff0"), "<div style=\"color: #ff0\">"},
      {"<style>p { color: {{.}} }</style>", Value("</style>"), "<style>p { color: unsafe }</style>"},
      {"<input {{.}}>", Value("disabled"), "<input disabled>"},
      {"<input {{.}}>", Value("onclick"), "<input unsafe>"},
      {"<input {{.}}>", Value("x=1 onclick=y"), "<input unsafe>"},
      {"<p data-x=\"1\" class=\"{{.}}\">", Value("a&b"), "<p data-x=\"1\" class=\"a&amp;b\">"},
  };
  for (const Case& c : cases) {
    auto got = render(c.text, c.data);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The context follows the rendered output: the same sub-template is escaped
// for wherever it is called.
TEST(TemplateTest, SubTemplateEscapedWhereItIsCalled) {
  // Both calls pass the same dot to the same one-action template, so the difference in output can
  // come only from where each call stands.
  auto got = render("{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .}}</p><script>var a = {{template \"v\" .}};</script>",
                    Value("<x>"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "<p>&lt;x&gt;</p><script>var a =  \"\\u003cx\\u003e\" ;</script>");
}

// An even number of arguments is needed to reach dict's key check, hence the pair in {{dict 1
// "a"}}. In the last case the call's argument fails before the sub-template runs; "x" must still
// exist, as it is looked up first, and may be defined after its use.
TEST(TemplateTest, FunctionErrors) {
  struct Case {
    const char* text;
    base::Error want;
  } cases[] = {
      {"{{dict \"a\" 1 \"b\"}}", ErrInvalidDictCall},
      {"{{dict 1 \"a\"}}", ErrDictKeysMustBeStrings},
      {"{{text}}", ErrTextArgumentCount},
      {"{{text \"a\" \"b\"}}", ErrTextArgumentCount},
      {"{{text 5}}", ErrTextArgumentType},
      {"{{template \"x\" (dict \"k\")}}{{define \"x\"}}{{end}}", ErrInvalidDictCall},
  };
  for (const Case& c : cases) {
    auto got = render(c.text, Value());
    ASSERT_FALSE(got.has_value()) << c.text;
    // The sentinel must be found through the wrapping that eval adds. The two text checks below
    // make sure that the position and the original words are both in the message.
    EXPECT_TRUE(got.error().is(c.want)) << c.text << ": " << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(c.want.message())) << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with("template: t:1: error calling ")) << got.error().message();
  }
  // Spelled out because the loop compares with the constants themselves and wouldn't notice a
  // change to their texts.
  EXPECT_EQ(ErrInvalidDictCall.message(), "invalid dict call");
  EXPECT_EQ(ErrDictKeysMustBeStrings.message(), "dict keys must be strings");
  EXPECT_EQ(ErrTextArgumentCount.message(), "text() needs exatly one argument");
  EXPECT_EQ(ErrTextArgumentType.message(), "text() takes a string as first argument");
}

TEST(TemplateTest, ParseAndExecutionErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{.Page", "template: t:2: unclosed action"},
      {"{{if true}}x", "template: t:1: unexpected end of input"},
      {"x\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{1 2}}", "template: t:1: too many values in action"},
      {"{{/* open }}", "template: t:1: unclosed comment"},
      {"{{(eq 1 1}}", "template: t:1: unclosed left paren"},
      {"{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}", "template: t:1: define is only allowed at top level"},
      {"{{nosuch 1}}", "template: t:1: function \"nosuch\" not defined"},
      {"{{template \"none\"}}", "template: t:1: no such template \"none\""},
      {"{{eq 1 \"a\"}}", "template: t:1: error calling eq: incompatible types for comparison: int and string"},
      {"{{.Page.X}}", "template: t:1: can't evaluate field X in type string"},
      {"{{range 5}}{{end}}", "template: t:1: range can't iterate over int"},
      {"{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}", "exceeded maximum template depth"},
      {"{{if true}}{{if true}}{{if true}}{{end}}{{end}}{{end}}{{len (len (len (len 1)))}}", "error calling len: len of int"},
  };
  for (const Case& c : cases) {
    auto got = render(c.text, page("p"));
    ASSERT_FALSE(got.has_value()) << c.text;
    // A substring is enough, so the cases for template depth and nested len can leave out the
    // position. In the len case just the innermost call fails, since it gets an int.
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.text << ": " << got.error().message();
  }
}

// Refuses every write, so the first flush of a rendering fails.
class FailingWriter : public base::Writer {
 public:
  base::Result<void> write(std::span<const char>) override { return base::fail(base::Error::make("broken pipe")); }
};

// Deeply nested input fails cleanly instead of exhausting the stack.
TEST(TemplateTest, NestingIsBounded) {
  // Both texts nest 10,000 levels against a limit of 200, one through blocks and one through
  // parentheses. The ifs are never closed, but the limit is met on the way in, before the missing
  // ends could be reported.
  std::string ifs, open, close;
  for (int i = 0; i < 10000; ++i) ifs += "{{if true}}";
  // The comma operator keeps both appends in the loop, so the parentheses balance.
  for (int i = 0; i < 10000; ++i) open += "(not ", close += ")";
  std::string calls;
  calls.append("{{").append(open).append("1").append(close).append("}}");
  for (const std::string& text : {ifs, calls}) {
    auto got = render(text, Value());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("nesting too deep"), std::string::npos) << got.error().message();
  }
}

TEST(TemplateTest, WriteFailureEndsRendering) {
  TemplateSet set = makeSet();
  ASSERT_TRUE(set.parse("t", "hello {{.}}").has_value());
  FailingWriter w;
  // "hello x" is far below the flush threshold, so the writer is first called by the flush at the
  // end of the run, whose error is returned without a template position.
  auto r = set.execute(w, "t", Value("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "broken pipe");
  // Fails on the unknown name before anything is written, so the writer plays no part.
  EXPECT_FALSE(set.execute(w, "other", Value()).has_value());
}

TEST(TemplateTest, LargeOutputStreamsInPieces) {
  // Counts instead of storing, since only the number of writes and the total size matter here.
  struct CountingWriter : base::Writer {
    base::Result<void> write(std::span<const char> d) override {
      ++writes;
      bytes += d.size();
      return base::ok();
    }
    int writes = 0;
    size_t bytes = 0;
  } w;
  List items;
  for (int i = 0; i < 20000; ++i) items.emplace_back(i);
  TemplateSet set = makeSet();
  ASSERT_TRUE(set.parse("t", "{{range .}}<li>{{.}}</li>{{end}}").has_value());
  ASSERT_TRUE(set.execute(w, "t", Value(std::move(items))).has_value());
  // The output is many times the 16 KiB threshold, so it can't all wait for the final flush.
  EXPECT_GT(w.writes, 1);
  // The tags take 9 bytes per item, 180,000 in all, and the digits of 0 to 19999 add 88,890. The
  // tags alone would only equal the bound, so the values must be there too.
  EXPECT_GT(w.bytes, 20000u * 9);
}

TEST(TemplateTest, ParseFileNamesTemplateAfterFile) {
  std::string dir = testing::TempDir();
  std::string path = dir + "/index.html";
  {
    // The inner scope closes the stream, which gets the text into the file before parseFile reads
    // it.
    std::ofstream f(path);
    // "page.home" is passed as the dot of "head", which looks it up with text and prints "Home".
    f << "{{define \"head\"}}<h1>{{text .}}</h1>{{end}}{{template \"head\" \"page.home\"}}";
  }
  TemplateSet set = makeSet();
  ASSERT_TRUE(set.parseFile(path).has_value());
  // The directory isn't part of the name, and the define joins the set beside the file's own
  // template.
  EXPECT_TRUE(set.has("index.html"));
  EXPECT_TRUE(set.has("head"));
  base::StringWriter out;
  ASSERT_TRUE(set.execute(out, "index.html", Value()).has_value());
  EXPECT_EQ(out.text, "<h1>Home</h1>");
  std::remove(path.c_str());

  auto missing = set.parseFile(dir + "/no-such-file.html");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("no-such-file.html"), std::string::npos);
}

TEST(TemplateTest, ConcurrentRendering) {
  TemplateSet set = makeSet();
  ASSERT_TRUE(set.parse("t", "<a href=\"/ui/{{.Page}}\">{{text \"page.home\"}}</a>").has_value());
  std::vector<std::thread> threads;
  // Sized before the threads start, so elements don't move, and each thread writes only its own;
  // no lock is needed.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop changes it while the thread runs. The rest is captured
    // by reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        base::StringWriter out;
        // Each thread renders its own page name, so state leaking between renderings could show up
        // as another thread's number. The last successful round is what gets compared.
        if (set.execute(out, "t", page(fmt::format("p{}", i))).has_value()) results[i] = out.text;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], fmt::format("<a href=\"/ui/p{}\">Home</a>", i));
}

}  // namespace
}  // namespace fenwox::webtemplate
