/*
 * Checks how a participant account is written to JSON, read back and printed for logs. Currency
 * has no JSON member of its own: it travels inside both balances, which therefore must agree when
 * read. The last movement key is written but never read back, so tests that compare a whole round
 * trip set it by hand. Decoding is all or nothing, which the failure cases verify by comparing the
 * complete account afterwards.
 */
#include "common/fenwox/account.h"

#include <string>

#include <gtest/gtest.h>

namespace fenwox::common::fenwox {
namespace {

using money::Currency;

// Fills every field with a value other than its default, so that a field lost or reset anywhere
// shows up in a comparison.
ParticipantAccount sample() {
  ParticipantAccount a;
  a.Participant = "1Participant";
  a.LastMovementKey = "mv-7";
  a.Currency = Currency::EUR;
  a.AvailableAmount = 2500000000;
  // The smallest negative amount. One euro is 1000000000 units, so this prints as "EUR
  // -0.000000001".
  a.BlockedAmount = -1;
  // The angle brackets show the difference between the JSON text, which escapes them, and Repr,
  // which doesn't.
  a.DepositInfo = "IBAN <x>";
  a.LastDepositInfo = *base::parseRFC3339("2026-12-20T05:30:00.25Z");
  a.DepositAddressRequest = "req";
  return a;
}

TEST(ParticipantAccountTest, JSONShape) {
  EXPECT_EQ(sample().MarshalJSON(),
            "{\"Participant\":\"1Participant\",\"LastMovementKey\":\"mv-7\",\"Available\":\"EUR 2.5\","
            "\"Blocked\":\"EUR -0.000000001\",\"DepositInfo\":\"IBAN \\u003cx\\u003e\","
            "\"LastDepositInfo\":\"2026-12-20T05:30:00.25Z\",\"DepositAddressRequest\":\"req\"}");
  ParticipantAccount none = sample();
  // An unset key is written as null and isn't left out.
  none.LastMovementKey.reset();
  EXPECT_NE(none.MarshalJSON().find("\"LastMovementKey\":null"), std::string::npos);
}

TEST(ParticipantAccountTest, DecodingKeepsTheLastMovementKey) {
  ParticipantAccount a;
  // Differs from the key in the document, so the test can tell a kept value from a decoded one.
  a.LastMovementKey = "mine";
  ASSERT_TRUE(a.UnmarshalJSON(sample().MarshalJSON()));
  EXPECT_EQ(a.LastMovementKey, "mine") << "not read back";
  ParticipantAccount expected = sample();
  // With the key replaced, equality proves that all other fields came from the document.
  expected.LastMovementKey = "mine";
  EXPECT_EQ(a, expected);
}

TEST(ParticipantAccountTest, BadDocumentsLeaveTheAccountUnchanged) {
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"Participant":"p","Available":"BTC 1","Blocked":"EUR 1"})",
       "Different currencies for blocked and available"},
      // A missing balance counts as zero bitcoin.
      {R"({"Participant":"p","Available":"EUR 1"})", "Different currencies for blocked and available"},
      {R"({"Available":1})", "Illegal monetary value: [49]"},
      // Balances are read from the raw bytes, like a standalone Money.
      {R"({"Available":"\u0045UR 1","Blocked":"EUR 1"})",
       money::Money().UnmarshalJSON(R"("\u0045UR 1")").error().message()},
      {R"({"DepositInfo":"\"x\"","Blocked":"EUR\t1","Available":"EUR 1"})",
       money::Money().UnmarshalJSON(R"("EUR\t1")").error().message()},
      {R"({"Blocked":"EUR x"})", "Input doesn't match pattern for monetary amounts: EUR x"},
      {R"({"LastDepositInfo":"2026-13-01T00:00:00Z"})", ""},
      {R"({"DepositInfo":[]})",
       "json: cannot unmarshal array into field ParticipantAccountJSON.DepositInfo of type string"},
      {R"("account")", "json: cannot unmarshal string into a value of type ParticipantAccountJSON"},
      {"{", "json: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    // Starts from a filled account, so a decoder that stores some members before it fails is
    // caught by the comparison at the end.
    ParticipantAccount a = sample();
    auto r = a.UnmarshalJSON(tc.doc);
    ASSERT_FALSE(r);
    if (!tc.error.empty()) {
      EXPECT_TRUE(r.error().message().starts_with(tc.error)) << r.error().message();
    }
    EXPECT_EQ(a, sample());
  }
}

// Members missing from the document reset their fields although the account was filled before. The
// last movement key is the exception and stays.
TEST(ParticipantAccountTest, MissingMembersAreZeroAndKeysIgnoreCase) {
  ParticipantAccount a = sample();
  ASSERT_TRUE(a.UnmarshalJSON(R"({"AVAILABLE":"mBTC 1","blocked":"BTC 0","unknown":true})"));
  EXPECT_EQ(a.Currency, Currency::BTC);
  // One mBTC is 100000 satoshi.
  EXPECT_EQ(a.AvailableAmount, 100000);
  EXPECT_EQ(a.BlockedAmount, 0);
  EXPECT_EQ(a.Participant, "");
  EXPECT_EQ(a.DepositInfo, "");
  EXPECT_TRUE(a.LastDepositInfo.isZero());
  EXPECT_EQ(a.LastMovementKey, "mv-7");
}

// The market writes "0001-01-01T00:00:00Z" for an account that never had a
// deposit; such a record decodes whole and prints the time back as it came.
TEST(ParticipantAccountTest, NeverDepositedAccountRoundTrips) {
  const std::string never =
      R"({"Participant":"1Participant","LastMovementKey":"mv-7","Available":"EUR 2.5","Blocked":"EUR 1",)"
      R"("DepositInfo":"","LastDepositInfo":"0001-01-01T00:00:00Z","DepositAddressRequest":""})";
  ParticipantAccount a;
  // Set by hand because decoding leaves it alone; without it the output would contain null and
  // differ from the input.
  a.LastMovementKey = "mv-7";
  auto r = a.UnmarshalJSON(never);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(a.Participant, "1Participant");
  EXPECT_EQ(a.Currency, Currency::EUR);
  EXPECT_EQ(a.AvailableAmount, 2500000000);
  EXPECT_EQ(a.BlockedAmount, 1000000000);
  EXPECT_TRUE(a.LastDepositInfo.isZero());
  // Reading the year 1 time must give exactly the default value, so both kinds of account compare
  // equal.
  EXPECT_EQ(a.LastDepositInfo, ParticipantAccount{}.LastDepositInfo) << "the same as an account never set";
  EXPECT_EQ(a.MarshalJSON(), never);
  EXPECT_NE(Repr(a).find("LastDepositInfo:\"0001-01-01T00:00:00Z\""), std::string::npos) << Repr(a);

  // Times at both ends of the RFC 3339 range come back as they were.
  for (const char* when : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999+23:59",
                           "0000-02-29T23:59:59.000000001-23:59"}) {
    std::string doc = never;
    // 20 is the length of the time being replaced; the new one may be longer.
    doc.replace(doc.find("0001-01-01T00:00:00Z"), 20, when);
    ParticipantAccount b;
    b.LastMovementKey = "mv-7";
    auto rb = b.UnmarshalJSON(doc);
    ASSERT_TRUE(rb) << when << ": " << rb.error().message();
    // Year 0 lies before the zero time and must not be mistaken for it.
    EXPECT_FALSE(b.LastDepositInfo.isZero()) << when;
    // Equal text means that the nanoseconds and the zone offset survive, not just the instant.
    EXPECT_EQ(b.MarshalJSON(), doc);
  }
}

// Amounts appear as raw units with the currency as a separate field, unlike the JSON form.
TEST(ParticipantAccountTest, Repr) {
  EXPECT_EQ(Repr(sample()),
            "fenwox.ParticipantAccount{Participant:\"1Participant\", LastMovementKey:\"mv-7\", Currency:EUR, "
            "AvailableAmount:2500000000, BlockedAmount:-1, DepositInfo:\"IBAN <x>\", "
            "LastDepositInfo:\"2026-12-20T05:30:00.25Z\", DepositAddressRequest:\"req\"}");
}

}  // namespace
}  // namespace fenwox::common::fenwox
