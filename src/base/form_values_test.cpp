#include "base/form_values.h"

#include <gtest/gtest.h>

namespace fenwox::base {
namespace {

TEST(Values, FirstValueCountsAndEncodeSortsKeys) {
  auto v = ParseQuery("b=2&a=1&b=3&&empty=&novalue&sp+ace=x%20y");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Get("b"), "2");
  EXPECT_EQ(v->All("b"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(v->Get("a"), "1");
  EXPECT_EQ(v->Get("missing"), "");
  EXPECT_FALSE(v->Has("missing"));
  EXPECT_TRUE(v->Has("empty"));
  EXPECT_TRUE(v->Has("novalue"));
  EXPECT_EQ(v->Get("sp ace"), "x y");
  EXPECT_EQ(v->Encode(), "a=1&b=2&b=3&empty=&novalue=&sp+ace=x+y");
  EXPECT_FALSE(ParseQuery("a=1&b=%zz").has_value());

  Values built;
  built.Set("signer", "1Signer");
  built.Set("nonce", "n 1");
  built.Set("signature", "AB+/=");
  built.Set("participant", "1Part");
  built.Add("nonce", "second");
  EXPECT_EQ(built.Encode(), "nonce=n+1&nonce=second&participant=1Part&signature=AB%2B%2F%3D&signer=1Signer");
  built.Set("nonce", "only");
  built.Del("participant");
  EXPECT_EQ(built.Encode(), "nonce=only&signature=AB%2B%2F%3D&signer=1Signer");
  // Keys sort by bytes: upper case before lower case.
  Values order;
  order.Set("b", "1");
  order.Set("B", "2");
  order.Set("a", "3");
  EXPECT_EQ(order.Encode(), "B=2&a=3&b=1");
}

}  // namespace
}  // namespace fenwox::base
