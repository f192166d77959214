#include "base/url_escape.h"

#include <gtest/gtest.h>

#include <vector>

namespace fenwox::base {
namespace {

TEST(UrlEscape, QueryAndPercentEncodingsAsTheMarketAndPagesExpect) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"mBTC 1.5", "mBTC+1.5"},
      {"a+b", "a%2Bb"},
      {"x=1&y=2", "x%3D1%26y%3D2"},
      {"/?#[]@!$'()*,;:", "%2F%3F%23%5B%5D%40%21%24%27%28%29%2A%2C%3B%3A"},
      {"H3Sig/+==", "H3Sig%2F%2B%3D%3D"},
      {std::string("\x00\xff\n", 3), "%00%FF%0A"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.out) << c.in;
    // The other encoding differs in the blank only.
    std::string percent = c.out;
    for (size_t at = percent.find('+'); at != std::string::npos; at = percent.find('+', at)) percent.replace(at, 1, "%20");
    EXPECT_EQ(percentEscape(c.in), percent) << c.in;
    auto back = queryUnescape(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  EXPECT_EQ(queryUnescape("%2b%2F+%20").value(), "+/  ");
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"%", R"(invalid URL escape "%")"},
      {"%2", R"(invalid URL escape "%2")"},
      {"%zz", R"(invalid URL escape "%zz")"},
      {"a%g1", R"(invalid URL escape "%g1")"},
      {"%%", R"(invalid URL escape "%%")"},
      {"ok%4", R"(invalid URL escape "%4")"},
  };
  for (const auto& b : bad) {
    auto r = queryUnescape(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().message(), b.error);
  }
}

TEST(PathUnescape, DecodesEscapesAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/js/a%20b.js", "/js/a b.js"}, {"/a+b", "/a+b"},       {"%2e%2E/x", "../x"},  {"%", "%"},
      {"%4", "%4"},                   {"%zz%41", "%zzA"},     {"a%2Fb", "a/b"},      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(pathUnescape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace fenwox::base
