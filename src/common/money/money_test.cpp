/*
 * Checks currency names, the unit table, and money parsing, printing, arithmetic and JSON. Most
 * tests run a table of literal cases, where an empty error string marks a row that must succeed.
 * Failing parses start from a recognisable value, so a target written before the error is noticed.
 * A randomised test then ties parser and printer together by sending amounts through text and JSON
 * and back, and a separate test covers an amount just past what the parser accepts.
 */
#include "common/money/money.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/fault.h"
#include "common/json/decode.h"

namespace fenwox::common::money {
namespace {

TEST(CurrencyTest, NamesAndParsing) {
  const struct {
    Currency c;
    const char* name;
  } cases[] = {
      {Currency::BTC, "BTC"}, {Currency::EUR, "EUR"}, {Currency::USD, "USD"},
      {Currency::BRL, "BRL"}, {Currency::GBP, "GBP"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(String(tc.c), tc.name);
    auto parsed = ParseCurrency(tc.name);
    ASSERT_TRUE(parsed) << tc.name;
    EXPECT_EQ(*parsed, tc.c);
    EXPECT_EQ(MustParseCurrency(tc.name), tc.c);
  }
  // One value above the range and one below it, because String checks both bounds before it
  // indexes the name array.
  EXPECT_EQ(String(static_cast<Currency>(7)), "<unknown Currency:7>");
  EXPECT_EQ(String(static_cast<Currency>(-1)), "<unknown Currency:-1>");

  // Matching is exact: lower case, a trailing blank, the empty text and a longer name are refused.
  // The last entry is the UTF-8 form of the euro sign, which is a unit symbol but not a currency
  // name.
  for (const char* bad : {"btc", "BTC ", "", "XBT", "EURO", "\xe2\x82\xac"}) {
    // GBP has the highest enum value, so a reset to the zero value BTC on error would show.
    Currency c = Currency::GBP;
    auto r = Parse(c, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("Unknown Currency: ") + bad);
    EXPECT_EQ(c, Currency::GBP) << "unchanged on error";
  }
  try {
    MustParseCurrency("XYZ");
    // FAIL records the failure and returns from the test instead of throwing, so the handler below
    // cannot swallow it.
    FAIL() << "no fault";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "Unknown Currency: XYZ");
  }
}

TEST(UnitTest, TableAndLookups) {
  // Repeats the unit table in its order, since the default unit and the choice of printing unit
  // both depend on that order. A change to the table must be made here too.
  const struct {
    const char* symbol;
    Currency c;
    int64_t factor;
    bool selectable;
  } table[] = {
      {"BTC", Currency::BTC, 100000000, true},     {"mBTC", Currency::BTC, 100000, true},
      {"uBTC", Currency::BTC, 100, true},          {"satoshi", Currency::BTC, 1, false},
      {"EUR", Currency::EUR, 1000000000, true},    {"\u20ac", Currency::EUR, 1000000000, false},
      {"USD", Currency::USD, 1000000000, true},    {"$", Currency::USD, 1000000000, false},
      {"BRL", Currency::BRL, 1000000000, true},    {"R$", Currency::BRL, 1000000000, false},
      {"GBP", Currency::GBP, 1000000000, true},    {"\u00a3", Currency::GBP, 1000000000, false},
  };
  auto units = Units();
  // Fatal on mismatch, because the loop indexes the expected rows by the position in units.
  ASSERT_EQ(units.size(), std::size(table));
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].Symbol, table[i].symbol);
    EXPECT_EQ(units[i].String(), table[i].symbol);
    EXPECT_EQ(units[i].Currency, table[i].c);
    EXPECT_EQ(units[i].Factor, table[i].factor);
    EXPECT_EQ(units[i].Selectable, table[i].selectable);
    // Compares addresses, not contents: the symbol lookup must point into the same storage that
    // Units() spans, not at a copy.
    EXPECT_EQ(UnitBySymbol(table[i].symbol), &units[i]);
  }
  // Both differ from a real symbol only in case. Folding case would be risky in a table where a
  // prefix letter carries the scale.
  EXPECT_EQ(UnitBySymbol("btc"), nullptr);
  EXPECT_EQ(UnitBySymbol("MBTC"), nullptr);

  auto btc = UnitsOf(Currency::BTC);
  ASSERT_EQ(btc.size(), 4u);
  EXPECT_EQ(btc[0]->Symbol, "BTC");
  EXPECT_EQ(btc[3]->Symbol, "satoshi");
  EXPECT_EQ(UnitsOf(Currency::GBP).size(), 2u);
  EXPECT_TRUE(UnitsOf(static_cast<Currency>(9)).empty());

  EXPECT_EQ(DefaultUnit(Currency::BTC)->Symbol, "BTC");
  EXPECT_EQ(DefaultUnit(Currency::EUR)->Symbol, "EUR");
  EXPECT_EQ(DefaultUnit(Currency::BRL)->Symbol, "BRL");
  // 5 is the first value past the enumerators, so this catches a bound that is off by one. UnitsOf
  // returns an empty span and DefaultUnit turns that into nullptr.
  EXPECT_EQ(DefaultUnit(static_cast<Currency>(5)), nullptr);
}

// The parser appends the full input to each of these prefixes, so the rows below build the
// expected message from prefix and input.
constexpr const char* kPattern = "Input doesn't match pattern for monetary amounts: ";
constexpr const char* kIntegral = "Too many digits in integral part of ";
constexpr const char* kFraction = "Too many digits in fractional part of ";

TEST(MoneyTest, ParseTable) {
  // Failing rows give 0 and {} for amount and currency, which are not read. Rows sit in pairs
  // around the digit limits: BTC takes nine integral digits, so 999999999 passes and 1000000000
  // fails, and 0000000001 fails too because leading zeros count. The input is a std::string so
  // that one row can be built with 5000 digits, which must end in an error and not in an overflow.
  const struct {
    std::string input;
    int64_t amount;
    Currency currency;
    std::string error;  // empty: success
  } cases[] = {
      {"BTC 1", 100000000, Currency::BTC, ""},
      {"BTC1", 100000000, Currency::BTC, ""},
      {"BTC -1", -100000000, Currency::BTC, ""},
      {"BTC-1", -100000000, Currency::BTC, ""},
      {"BTC - 1", 0, {}, std::string(kPattern) + "BTC - 1"},
      {"BTC 1.", 0, {}, std::string(kPattern) + "BTC 1."},
      {"BTC .5", 0, {}, std::string(kPattern) + "BTC .5"},
      {"btc 1", 0, {}, "Unsupported Currency: btc"},
      {" BTC 1", 0, {}, std::string(kPattern) + " BTC 1"},
      {"XYZ 1", 0, {}, "Unsupported Currency: XYZ"},
      {"\u20ac" "5", 5000000000, Currency::EUR, ""},
      {"\u00a3 0.25", 250000000, Currency::GBP, ""},
      {"R$ 3", 3000000000, Currency::BRL, ""},
      {"BTC 0.12345678", 12345678, Currency::BTC, ""},
      {"BTC 0.123456789", 0, {}, std::string(kFraction) + "BTC 0.123456789"},
      {"BTC 999999999", 99999999900000000, Currency::BTC, ""},
      {"BTC 1000000000", 0, {}, std::string(kIntegral) + "BTC 1000000000"},
      {"BTC 0000000001", 0, {}, std::string(kIntegral) + "BTC 0000000001"},
      {"EUR 99999999", 99999999000000000, Currency::EUR, ""},
      {"EUR 100000000", 0, {}, std::string(kIntegral) + "EUR 100000000"},
      {"satoshi 5", 5, Currency::BTC, ""},
      {"satoshi 5.0", 0, {}, std::string(kFraction) + "satoshi 5.0"},
      {"BTC -0", 0, Currency::BTC, ""},
      // Further edges: blank handling, the UTF-8 symbols, the limits per unit.
      {"BTC  1", 0, {}, std::string(kPattern) + "BTC  1"},
      {"BTC 1 ", 0, {}, std::string(kPattern) + "BTC 1 "},
      {"BTC 1\n", 0, {}, std::string(kPattern) + "BTC 1\n"},
      {"BTC --1", 0, {}, std::string(kPattern) + "BTC --1"},
      {"BTC +1", 0, {}, std::string(kPattern) + "BTC +1"},
      {"", 0, {}, kPattern},
      {"1", 0, {}, std::string(kPattern) + "1"},
      {"$-2.5", -2500000000, Currency::USD, ""},
      {"\xe2\x82 5", 0, {}, std::string(kPattern) + "\xe2\x82 5"},  // half of "€"
      {"\u20ac\u20ac 5", 0, {}, "Unsupported Currency: \u20ac\u20ac"},
      {"mBTC 999999999999", 99999999999900000, Currency::BTC, ""},
      {"mBTC 1000000000000", 0, {}, std::string(kIntegral) + "mBTC 1000000000000"},
      {"mBTC 1.00001", 100001, Currency::BTC, ""},
      {"mBTC 1.000001", 0, {}, std::string(kFraction) + "mBTC 1.000001"},
      {"uBTC 999999999999999.99", 99999999999999999, Currency::BTC, ""},
      {"uBTC 1000000000000000", 0, {}, std::string(kIntegral) + "uBTC 1000000000000000"},
      {"satoshi 99999999999999999", 99999999999999999, Currency::BTC, ""},
      {"satoshi 100000000000000000", 0, {}, std::string(kIntegral) + "satoshi 100000000000000000"},
      {"EUR 0.000000001", 1, Currency::EUR, ""},
      {"EUR 0.0000000001", 0, {}, std::string(kFraction) + "EUR 0.0000000001"},
      // The fractional check comes first.
      {"BTC 1000000000.123456789", 0, {}, std::string(kFraction) + "BTC 1000000000.123456789"},
      {"BTC " + std::string(5000, '9'), 0, {}, std::string(kIntegral) + "BTC " + std::string(5000, '9')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    // Differs from the default value and from the result of each successful row, so both a missing
    // write and an unwanted one are visible.
    const Money before{-42, Currency::GBP};
    Money m = before;
    auto r = m.Parse(tc.input);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(m.Amount, tc.amount);
      EXPECT_EQ(m.Currency, tc.currency);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
      EXPECT_EQ(m, before) << "target changed on error";
    }
  }
}

TEST(MoneyTest, StringTable) {
  // The rows around a unit boundary matter most. 99999999 is one short of the BTC factor
  // 100000000, so mBTC is chosen: 99999999 / 100000 is 999 with 99999 left, printed as 999.99999.
  // The int64_t minimum shows that the magnitude is taken unsigned, as it has no positive signed
  // form.
  const struct {
    int64_t amount;
    Currency currency;
    const char* text;
  } cases[] = {
      {123456789, Currency::BTC, "BTC 1.23456789"},
      {150000000, Currency::BTC, "BTC 1.5"},
      {99999999, Currency::BTC, "mBTC 999.99999"},
      {150, Currency::BTC, "uBTC 1.5"},
      {1, Currency::BTC, "uBTC 0.01"},
      {-150, Currency::BTC, "uBTC -1.5"},
      {0, Currency::BTC, "BTC 0"},
      {500000000, Currency::EUR, "EUR 0.5"},
      {0, Currency::EUR, "EUR 0"},
      // Further edges: unit boundaries, negative amounts, other currencies.
      {100000000, Currency::BTC, "BTC 1"},
      {100000, Currency::BTC, "mBTC 1"},
      {99999, Currency::BTC, "uBTC 999.99"},
      {-100000000, Currency::BTC, "BTC -1"},
      {1, Currency::USD, "USD 0.000000001"},
      {-2500000000, Currency::BRL, "BRL -2.5"},
      {123000000000, Currency::GBP, "GBP 123"},
      {std::numeric_limits<int64_t>::min(), Currency::BTC, "BTC -92233720368.54775808"},
      {std::numeric_limits<int64_t>::max(), Currency::EUR, "EUR 9223372036.854775807"},
  };
  for (const auto& tc : cases) {
    Money m{tc.amount, tc.currency};
    EXPECT_EQ(m.String(), tc.text) << tc.amount;
    // The fmt formatter must give the same text as String().
    EXPECT_EQ(fmt::format("{}", m), tc.text);
  }
}

TEST(MoneyTest, SelectUnitAndFormat) {
  // The sign plays no part in the choice: 100000 and -100000 both give mBTC. Amounts 1 and 99 lie
  // below the uBTC factor of 100 but still get uBTC, the smallest selectable unit, and zero gets
  // the default unit.
  const struct {
    int64_t amount;
    Currency currency;
    const char* unit;
  } cases[] = {
      {0, Currency::BTC, "BTC"},         {1, Currency::BTC, "uBTC"},        {99, Currency::BTC, "uBTC"},
      {100, Currency::BTC, "uBTC"},      {100000, Currency::BTC, "mBTC"},   {-100000, Currency::BTC, "mBTC"},
      {100000000, Currency::BTC, "BTC"}, {1, Currency::EUR, "EUR"},         {-7, Currency::GBP, "GBP"},
      {0, Currency::USD, "USD"},         {std::numeric_limits<int64_t>::min(), Currency::BTC, "BTC"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Money(tc.amount, tc.currency).SelectUnit().Symbol, tc.unit) << tc.amount;
  }

  Money m{-123456, Currency::BTC};
  // Format accepts units that SelectUnit would not pick. Satoshi has factor 1, so there is no
  // remainder and no decimal point.
  EXPECT_EQ(m.Format(*UnitBySymbol("satoshi"), true), "satoshi -123456");
  EXPECT_EQ(m.Format(*UnitBySymbol("uBTC"), false), "-1234.56");
  // The integral part is 0 and the remainder 123456 is written from the 10^7 place down, so two
  // zeros come before the first non-zero digit.
  EXPECT_EQ(m.Format(*UnitBySymbol("BTC"), true), "BTC -0.00123456");
  EXPECT_EQ(Money(5000000000, Currency::EUR).Format(*UnitBySymbol("\u20ac"), true), "\u20ac 5");
}

TEST(MoneyTest, ProgrammingErrorsFault) {
  // Returns the fault's message, or a fixed text when nothing is thrown, so a missing fault
  // appears as a readable mismatch. Exceptions of other types pass through and fail the test.
  auto faultText = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const base::Fault& f) {
      return f.what();
    }
    return "no fault";
  };
  Money btc{1, Currency::BTC}, eur{1, Currency::EUR};
  EXPECT_EQ(faultText([&] { btc.Add(eur); }), "Currencies don't match in Add()");
  EXPECT_EQ(faultText([&] { btc.Sub(eur); }), "Currencies don't match in Sub()");
  // The message names the amount's currency first, then the unit's symbol and the currency it
  // belongs to.
  EXPECT_EQ(faultText([&] { btc.Format(*UnitBySymbol("\u20ac"), true); }),
            "Currencies don't match: [BTC] [\u20ac -> EUR]");
  EXPECT_EQ(faultText([&] { Money(1, static_cast<Currency>(8)).String(); }),
            "No unit found for Currency: <unknown Currency:8>");
  // Repeats the case above with amount 0, because SelectUnit handles zero on a separate path. The
  // check for an empty unit list comes before that path, so the message is the same.
  EXPECT_EQ(faultText([&] { Money(0, static_cast<Currency>(8)).SelectUnit(); }),
            "No unit found for Currency: <unknown Currency:8>");
}

TEST(MoneyTest, Arithmetic) {
  Money a{150, Currency::BTC}, b{-50, Currency::BTC};
  EXPECT_EQ(a.Add(b), Money(100, Currency::BTC));
  // Subtracting a negative amount adds its magnitude: 150 - (-50) is 200.
  EXPECT_EQ(a.Sub(b), Money(200, Currency::BTC));
  EXPECT_EQ(a.Neg(), Money(-150, Currency::BTC));
  EXPECT_EQ(Money(0, Currency::EUR).Neg(), Money(0, Currency::EUR));
  // No overflow check: the amount wraps around instead of being undefined.
  Money max{std::numeric_limits<int64_t>::max(), Currency::USD};
  EXPECT_EQ(max.Add(Money(1, Currency::USD)).Amount, std::numeric_limits<int64_t>::min());
  // 0 - 2^63 in unsigned 64-bit arithmetic is 2^63 again, which converts back to the minimum.
  EXPECT_EQ(Money(std::numeric_limits<int64_t>::min(), Currency::USD).Neg().Amount,
            std::numeric_limits<int64_t>::min());
}

// Every amount the parser can produce (|amount| < 10^17) prints back to a
// text that parses to the same value, in the selected unit and in every unit
// of its currency.
TEST(MoneyTest, RoundTripsOverRandomAmounts) {
  // The fixed seed and the plain remainders below give the same amounts on each run and with each
  // standard library; the standard distributions do not promise that.
  std::mt19937_64 rng(20261220);
  const int64_t limit = 100000000000000000;  // 10^17
  // Relies on the enumerators being 0 to 4 without gaps; a new currency needs a higher bound here.
  for (int currency = 0; currency < 5; ++currency) {
    auto c = static_cast<Currency>(currency);
    for (int i = 0; i < 4000; ++i) {
      // Spread over all magnitudes: a random number of digits, then a value.
      int64_t digits = 1 + static_cast<int64_t>(rng() % 17);
      // With digits = 3 the bound becomes 1000 and the amount falls in 0 to 999. Drawing straight
      // from the full range would almost never produce amounts small enough to reach the lower
      // units.
      int64_t bound = 1;
      for (int64_t k = 0; k < digits; ++k) bound *= 10;
      int64_t amount = static_cast<int64_t>(rng() % static_cast<uint64_t>(bound));
      if (rng() % 2) amount = -amount;
      ASSERT_LT(amount < 0 ? -amount : amount, limit);
      Money m{amount, c};
      std::string text = m.String();
      auto back = ParseMoney(text);
      ASSERT_TRUE(back) << text << ": " << back.error().message();
      ASSERT_EQ(*back, m) << text;
      // Includes the units that printing never selects, such as satoshi and the currency signs. An
      // amount below 10^17 fits in each: with factor 10^9 the integral part stays below 10^8,
      // which is the eight digits the parser allows.
      for (const Unit* u : UnitsOf(c)) {
        std::string t = m.Format(*u, true);
        auto again = ParseMoney(t);
        ASSERT_TRUE(again) << t << ": " << again.error().message();
        ASSERT_EQ(*again, m) << t;
      }
      Money decoded{1, Currency::GBP};
      ASSERT_TRUE(decoded.UnmarshalJSON(m.MarshalJSON()));
      ASSERT_EQ(decoded, m);
    }
  }
}

// Beyond the parser's digit limits a printed amount is rejected rather than
// misread.
TEST(MoneyTest, AmountsBeyondTheParseLimitAreRejectedNotMisread) {
  // The int64_t operand makes the multiplication 64-bit; as plain int it would overflow. The
  // result is the smallest amount that needs ten integral digits in BTC, one more than the parser
  // takes.
  Money huge{1000000000 * int64_t{100000000}, Currency::BTC};  // 10^17
  std::string text = huge.String();
  EXPECT_EQ(text, "BTC 1000000000");
  auto r = ParseMoney(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kIntegral) + text);
}

TEST(MoneyTest, JSON) {
  Money m{150, Currency::BTC};
  EXPECT_EQ(m.MarshalJSON(), "\"uBTC 1.5\"");

  // The numbers in the messages are byte values in decimal, so the text 12 appears as 49 50. A
  // lone quote must fail on its length, while an empty quoted text gets past the quote check and
  // fails on the pattern, with nothing after the prefix.
  const struct {
    std::string raw;
    std::string error;  // empty: decodes to BTC 1
  } cases[] = {
      {"\"BTC 1\"", ""},
      {"1", "Illegal monetary value: [49]"},
      {"12", "Illegal monetary value: [49 50]"},
      {"null", "Illegal monetary value: [110 117 108 108]"},
      {"\"", "Illegal monetary value: [34]"},
      {"", "Illegal monetary value: []"},
      {"\"\"", std::string(kPattern)},
      {"\"BTC 1", "Illegal monetary value: [34 66 84 67 32 49]"},
      // The content is parsed as it stands, without JSON unescaping.
      {"\"BTC\\u00201\"", std::string(kPattern) + "BTC\\u00201"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    // No successful row yields 7 in EUR, so the same start value serves both branches.
    Money target{7, Currency::EUR};
    auto r = target.UnmarshalJSON(tc.raw);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(target, Money(100000000, Currency::BTC));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
      EXPECT_EQ(target, Money(7, Currency::EUR));
    }
  }

  // Inside a document: the same rules through the decoder, and the writer.
  auto doc = json::parse(R"({"a":"mBTC 2","b":3,"c":null})");
  ASSERT_TRUE(doc);
  Money a, b{1, Currency::USD};
  // The field is requested as "A" while the document's key is "a", and it must still be found.
  ASSERT_TRUE(json::decodeField(doc->value().get_object(), "R", "A", a));
  EXPECT_EQ(a, Money(200000, Currency::BTC));
  auto rb = json::decodeField(doc->value().get_object(), "R", "b", b);
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().message(), "Illegal monetary value: [51]");
  // A null that is present is refused like other unquoted values; it does not count as an absent
  // field.
  auto rc = json::decodeField(doc->value().get_object(), "R", "c", b);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().message(), "Illegal monetary value: [110 117 108 108]");
  EXPECT_EQ(b, Money(1, Currency::USD));
  // The bytes between the quotes count, not their unescaped text.
  auto escaped = json::parse(R"({"e":"\u0042TC 1","t":"BTC\t1","p":"BTC 1","q":"\"BTC 1\""})");
  ASSERT_TRUE(escaped);
  // Each pair holds a key and the raw token stored under it. Unescaping "e" would give the valid
  // text BTC 1, and unescaping "q" would give something that looks like a quoted token, so both
  // would be accepted if the decoder passed on unescaped text.
  const std::pair<const char*, const char*> refused[] = {
      {"e", R"("\u0042TC 1")"}, {"t", R"("BTC\t1")"}, {"q", R"("\"BTC 1\"")"}};
  for (const auto& [name, raw] : refused) {
    auto r = json::decodeField(escaped->value().get_object(), "R", name, b);
    ASSERT_FALSE(r) << name;
    // The expected message comes from decoding the raw token directly, which ties the route
    // through a document to UnmarshalJSON.
    EXPECT_EQ(r.error().message(), Money().UnmarshalJSON(raw).error().message());
    EXPECT_EQ(b, Money(1, Currency::USD));
  }
  // The plain form of the same text succeeds, so the refusals above come from the escapes and not
  // from the document around them.
  ASSERT_TRUE(json::decodeField(escaped->value().get_object(), "R", "p", b));
  EXPECT_EQ(b, Money(100000000, Currency::BTC));

  json::Writer w;
  w.beginArray();
  // The amount goes in with its quotes already on, and the writer supplies the comma between the
  // elements. One satoshi below zero prints in uBTC as -0.01.
  writeJSON(w, Money(-1, Currency::BTC));
  writeJSON(w, Money(5000000000, Currency::GBP));
  w.endArray();
  EXPECT_EQ(w.take(), "[\"uBTC -0.01\",\"GBP 5\"]");
}

TEST(MoneyTest, Repr) {
  EXPECT_EQ(Repr(Money(-150, Currency::BTC)), "money.Money{Amount:-150, Currency:BTC}");
  // Repr shows the stored integer without choosing a unit, so an unknown currency gives a readable
  // line where String() would fault.
  EXPECT_EQ(Repr(Money(3, static_cast<Currency>(6))), "money.Money{Amount:3, Currency:<unknown Currency:6>}");
}

}  // namespace
}  // namespace fenwox::common::money
