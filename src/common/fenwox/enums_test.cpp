/*
 * Checks the text, parse and JSON forms of the market's enumerations against literal strings, so a
 * change in spelling or number shows up here. The named values are walked by number and sent
 * through String and, where there is one, the matching parser; out-of-range values are made by
 * casts. The JSON tests start from a known target value and look at it again after a failed
 * decode, since a failure must leave it alone. Messages are compared in full except where the JSON
 * library words them.
 */
#include "common/fenwox/enums.h"

#include <string>

#include <gtest/gtest.h>

#include "common/json/decode.h"

namespace fenwox::common::fenwox {
namespace {

TEST(EnumsTest, Texts) {
  EXPECT_EQ(String(BidType::BUY), "BUY");
  EXPECT_EQ(String(BidType::SELL), "SELL");
  EXPECT_EQ(FormString(BidType::SELL), "SELL");
  // The enumerations have a fixed underlying type, so a cast can hold any number of that type. The
  // negative case shows that the number prints with its sign.
  EXPECT_EQ(String(static_cast<BidType>(2)), "BidType(2)");
  EXPECT_EQ(String(static_cast<BidType>(-3)), "BidType(-3)");

  const char* states[] = {"INQUEUE", "PLACED", "MATCHED", "EXPIRED"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(String(static_cast<BidState>(i)), states[i]);
  EXPECT_EQ(String(static_cast<BidState>(4)), "BidState(4)");

  EXPECT_EQ(String(TxState::ACTIVE), "0");
  EXPECT_EQ(String(TxState::RETIRED), "1");

  const char* phases[] = {"ESTABLISHING", "BUYER_ESTABLISHED", "SELLER_ESTABLISHED",
                          "TRANSMITTING", "WORKING",           "UNVERIFIED",
                          "FINISHED",     "WORK_DISPUTED",     "RESULT_DISPUTED"};
  // The array index is the number of the phase, so the loop pins names to numbers as well as
  // testing the round trip: index 4 must print as WORKING and parse back to 4.
  for (int i = 0; i < 9; ++i) {
    auto p = static_cast<TxPhase>(i);
    EXPECT_EQ(String(p), phases[i]);
    EXPECT_EQ(fmt::format("{}", p), phases[i]);
    auto parsed = ParseTxPhase(phases[i]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, p);
    EXPECT_EQ(MarshalJSON(p), std::string("\"") + phases[i] + "\"");
  }
  EXPECT_EQ(String(static_cast<TxPhase>(9)), "<Unknown TxPhase 9>");
  EXPECT_EQ(String(static_cast<TxPhase>(-1)), "<Unknown TxPhase -1>");

  EXPECT_EQ(String(Origin::FROM_BUYER), "Buyer");
  EXPECT_EQ(String(Origin::FROM_SELLER), "Seller");
  EXPECT_EQ(String(Origin::FROM_UNKNOWN), "Unknown");
  EXPECT_EQ(String(static_cast<Origin>(3)), "From Invalid");

  EXPECT_EQ(String(RelationType::TRUSTS), "trusts");
  EXPECT_EQ(String(RelationType::WORKSFOR), "worksfor");
  EXPECT_EQ(String(static_cast<RelationType>(0)), "<invalid relation type: 0>");

  const char* movements[] = {"DEPOSIT",     "WITHDRAWAL",         "WITHDRAWAL_REIMBURSE", "BID",
                             "BID_REIMBURSE", "TRANSACTION",      "TRANSACTION_FINISH",   "TRANSACTION_REIMBURSE"};
  // Numbering starts at 1 while the array starts at 0, hence the i - 1: value 4 is checked against
  // movements[3], "BID".
  for (int i = 1; i <= 8; ++i) {
    auto t = static_cast<AccountMovementType>(i);
    EXPECT_EQ(String(t), movements[i - 1]);
    auto parsed = ParseAccountMovementType(movements[i - 1]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, t);
  }
  EXPECT_EQ(String(static_cast<AccountMovementType>(0)), "<Invalid Account Movement Type: 0>");
  EXPECT_EQ(String(static_cast<AccountMovementType>(9)), "<Invalid Account Movement Type: 9>");
  // DepositType names no values at all, so each number is as good as another and there is no
  // invalid form.
  EXPECT_EQ(String(static_cast<DepositType>(12)), "12");
}

TEST(EnumsTest, ParseErrors) {
  const struct {
    std::string input;
    std::string error;
  } phases[] = {
      {"abc", "Invalid phase \"abc\""},
      {"working", "Invalid phase \"working\""},
      {"WORKING ", "Invalid phase \"WORKING \""},
      {"", "Invalid phase \"\""},
      {"a\"b\n", "Invalid phase \"a\\\"b\\n\""},
  };
  // Case, a trailing space and an empty text all count as mismatches. The last case shows that the
  // input is quoted with escapes in the message: its line break appears as a backslash and an n.
  for (const auto& tc : phases) {
    auto r = ParseTxPhase(tc.input);
    ASSERT_FALSE(r) << tc.input;
    EXPECT_EQ(r.error().message(), tc.error);
  }
  auto m = ParseAccountMovementType("deposit");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "invalid input: \"deposit\"");
  // Value 0 has no name: its text is the invalid form, which matches too.
  auto zero = ParseAccountMovementType("<Invalid Account Movement Type: 0>");
  ASSERT_TRUE(zero);
  EXPECT_EQ(static_cast<int>(*zero), 0);
}

TEST(EnumsTest, PhaseJSON) {
  const struct {
    std::string raw;
    int phase;  // -1: error
    std::string error;
  } cases[] = {
      {"\"WORKING\"", 4, ""},
      {"\"RESULT_DISPUTED\"", 8, ""},
      {"\"working\"", -1, "Invalid phase \"working\""},
      {"4", -1, "Innvalid phase JSON: []byte{0x34}"},
      {"null", -1, "Innvalid phase JSON: []byte{0x6e, 0x75, 0x6c, 0x6c}"},
      {"\"", -1, "Innvalid phase JSON: []byte{0x22}"},
      {"", -1, "Innvalid phase JSON: []byte{}"},
      // The text between the quotes is not unescaped.
      {"\"WORK\\u0049NG\"", -1, "Invalid phase \"WORK\\\\u0049NG\""},
  };
  // A lone quote character is a case of its own: the one byte is both first and last, yet it must
  // not pass as a quoted text. Empty input gives an empty byte list.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    // FINISHED is 6, which no successful case expects (they give 4 and 8), so both a missed write
    // and a stray one are noticed.
    TxPhase p = TxPhase::FINISHED;
    auto r = UnmarshalJSON(p, tc.raw);
    if (tc.phase >= 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(static_cast<int>(p), tc.phase);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
      EXPECT_EQ(p, TxPhase::FINISHED);
    }
  }
}

TEST(EnumsTest, RelationTypeJSON) {
  EXPECT_EQ(MarshalJSON(RelationType::TRUSTS), "\"trusts\"");
  EXPECT_EQ(MarshalJSON(static_cast<RelationType>(5)), "\"\\u003cinvalid relation type: 5\\u003e\"");

  RelationType r = RelationType::TRUSTS;
  ASSERT_TRUE(UnmarshalJSON(r, "\"worksfor\""));
  EXPECT_EQ(r, RelationType::WORKSFOR);
  ASSERT_TRUE(UnmarshalJSON(r, "\"trusts\""));
  EXPECT_EQ(r, RelationType::TRUSTS);

  auto unknown = UnmarshalJSON(r, "\"Trusts\"");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrNoSuchRelationType));
  EXPECT_EQ(unknown.error().message(), "No such relation type");
  // The value is still the one set by the last successful decode; the failed one did not touch it.
  EXPECT_EQ(r, RelationType::TRUSTS);

  auto number = UnmarshalJSON(r, "12");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "Innvalid relation type JSON: []byte{0x31, 0x32}");
  // Malformed input and an unknown name are different errors, so a caller can tell them apart with
  // `is`.
  EXPECT_FALSE(number.error().is(ErrNoSuchRelationType));
  EXPECT_EQ(r, RelationType::TRUSTS);
}

// Inside a document, phases and relation types are read from the raw bytes
// between the quotes, as the standalone decoders read them.
TEST(EnumsTest, PhasesAndRelationTypesInDocumentsAreNotUnescaped) {
  // In a raw string literal the backslashes reach the JSON parser as written, so "pe" and "re"
  // hold six-character escapes. Unescaped they would read WORKING and trusts, both valid names,
  // and the failures below could not happen.
  auto doc = json::parse(R"({"p":"WORKING","pe":"WORK\u0049NG","r":"trusts","re":"\u0074rusts","n":"a\nb"})");
  ASSERT_TRUE(doc);
  const auto& o = doc->value().get_object();
  TxPhase p = TxPhase::FINISHED;
  ASSERT_TRUE(json::decodeField(o, "R", "p", p));
  EXPECT_EQ(p, TxPhase::WORKING);
  auto pe = json::decodeField(o, "R", "pe", p);
  ASSERT_FALSE(pe);
  EXPECT_EQ(pe.error().message(), "Invalid phase \"WORK\\\\u0049NG\"");
  EXPECT_EQ(p, TxPhase::WORKING);

  RelationType r = RelationType::WORKSFOR;
  ASSERT_TRUE(json::decodeField(o, "R", "r", r));
  EXPECT_EQ(r, RelationType::TRUSTS);
  // Set back to WORKSFOR first: if the escape were decoded, the value would turn into TRUSTS and
  // the last check would catch it.
  r = RelationType::WORKSFOR;
  auto re = json::decodeField(o, "R", "re", r);
  ASSERT_FALSE(re);
  EXPECT_TRUE(re.error().is(ErrNoSuchRelationType));
  EXPECT_EQ(r, RelationType::WORKSFOR);
}

TEST(EnumsTest, AccountMovementTypeJSON) {
  EXPECT_EQ(MarshalJSON(AccountMovementType::BID_REIMBURSE), "\"BID_REIMBURSE\"");
  // BID differs from the DEPOSIT decoded next, so the change is visible.
  AccountMovementType t = AccountMovementType::BID;
  // A JSON string, unescaped before the name is compared.
  ASSERT_TRUE(UnmarshalJSON(t, "\"DEP\\u004fSIT\""));
  EXPECT_EQ(t, AccountMovementType::DEPOSIT);
  const struct {
    std::string raw;
    std::string error;
  } cases[] = {
      {"\"deposit\"", "invalid input: \"deposit\""},
      {"null", "invalid input: \"\""},
      {"3", "json: cannot unmarshal number into a value of type string"},
      {"\"DEPOSIT", "json: "},
  };
  // The target stays DEPOSIT through all four failures. A null is read as an empty string and then
  // refused as a name, while a number already fails as the wrong JSON type. Only the start of each
  // message is compared, since the wording for the unterminated string comes from the parser.
  for (const auto& tc : cases) {
    auto r = UnmarshalJSON(t, tc.raw);
    ASSERT_FALSE(r) << tc.raw;
    EXPECT_TRUE(r.error().message().starts_with(tc.error)) << r.error().message();
    EXPECT_EQ(t, AccountMovementType::DEPOSIT);
  }
}

}  // namespace
}  // namespace fenwox::common::fenwox
