#include "base/html.h"

#include <gtest/gtest.h>

namespace fenwox::base {
namespace {

TEST(HtmlEscape, ReplacesTheFiveSpecialsAndNul) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<a href=\"x\">Tom & Jerry's</a>", "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"&&", "&amp;&amp;"},
      {"&amp;", "&amp;amp;"},  // escaping is not undone
      {"<", "&lt;"},
      // NUL is what an HTML parser reads as U+FFFD.
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {std::string(1, '\0'), "\xEF\xBF\xBD"},
      {"\xe2\x82\xac \xff", "\xe2\x82\xac \xff"},  // other bytes stand as they are
  };
  for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.in), c.want) << c.in;
  // A long text with specials at both ends and everywhere between.
  std::string in, want;
  for (int i = 0; i < 1000; ++i) {
    in += "'x<y";
    want += "&#39;x&lt;y";
  }
  in += '"';
  want += "&#34;";
  EXPECT_EQ(htmlEscape(in), want);
}

}  // namespace
}  // namespace fenwox::base
