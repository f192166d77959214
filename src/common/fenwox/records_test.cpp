/*
 * Decodes JSON documents into the market's records, encodes them again and compares text and
 * values, so both directions are pinned to exact bytes. One fully populated transaction document
 * feeds most transaction tests: it is the round-trip sample, the starting record for failure cases
 * and the input for the log notation. Failure tests compare the whole record with a copy taken
 * before the call, which shows that a refused document applied nothing. Later tests cover escaped
 * money and phase texts, where the expected message comes from the standalone decoder rather than
 * from a literal. The tests share no mutable state and can run in any order.
 */
#include "common/fenwox/records.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/json/decode.h"

namespace fenwox::common::fenwox {
namespace {

using money::Currency;

// Gives 64 equal hex digits, which decode to 32 equal bytes: hex64('1') becomes 32 times 0x11. A
// different digit for each field makes a mix-up between two hashes visible.
std::string hex64(char c) { return std::string(64, c); }

// A transaction document with every field present, in declared order.
std::string fullTransactionJSON() {
  // 'B' is 6-bit value 1 and 'E' is 4. The 84 letters give 63 bytes, and "BBE=" gives the last
  // two, 0x04 and 0x11. The unused low bits of 'E' are zero, so encoding the 65 bytes again yields
  // the same text.
  const std::string sig = std::string(84, 'B') + "BBE=";  // Base64 of 65 bytes
  return std::string("{\"Revision\":17,\"BuyerBid\":\"bid-b\",\"SellerBid\":\"bid-s\",\"Buyer\":\"1Buyer\",") +
         "\"Seller\":\"1Seller\",\"Article\":\"render \\u003cfast\\u003e\",\"Price\":\"mBTC 1.5\","
         "\"Fee\":\"uBTC 2\",\"Matched\":\"2026-12-20T05:00:00.123456789Z\",\"State\":1,\"Phase\":\"WORKING\","
         "\"Timeout\":\"2026-12-20T06:00:00+02:00\",\"WorkerURL\":\"http://10.0.0.1:8082/w/1?a=b\\u0026c=d\","
         "\"WorkHash\":\"" + hex64('1') + "\",\"WorkSecretHash\":\"" + hex64('2') + "\",\"BuyerSecret\":\"" +
         hex64('3') + "\",\"EncryptedResultReceipt\":{\"Hash\":\"" + hex64('4') + "\",\"HashSignature\":\"" + sig +
         "\"},\"ResultDecryptionKey\":\"" + hex64('5') + "\"}";
}

std::string nullTransactionJSON() {
  // Names every field, not only the optional ones. Decoding keeps the values of members that are
  // missing, so a shorter document could not bring a filled record back to its defaults.
  return "{\"Revision\":0,\"BuyerBid\":\"\",\"SellerBid\":\"\",\"Buyer\":\"\",\"Seller\":\"\",\"Article\":\"\","
         "\"Price\":\"BTC 0\",\"Fee\":\"BTC 0\",\"Matched\":\"0001-01-01T00:00:00Z\",\"State\":0,"
         "\"Phase\":\"ESTABLISHING\",\"Timeout\":\"0001-01-01T00:00:00Z\",\"WorkerURL\":null,\"WorkHash\":null,"
         "\"WorkSecretHash\":null,\"BuyerSecret\":null,\"EncryptedResultReceipt\":null,\"ResultDecryptionKey\":null}";
}

TEST(TransactionTest, EveryFieldPresentRoundTrips) {
  Transaction t;
  // The second decoding runs only if the first one failed. A failed decoding leaves t as it was,
  // so repeating it gives the same error for the message.
  ASSERT_TRUE(t.UnmarshalJSON(fullTransactionJSON())) << t.UnmarshalJSON(fullTransactionJSON()).error().message();
  EXPECT_EQ(t.Revision, 17);
  EXPECT_EQ(t.BuyerBid, "bid-b");
  EXPECT_EQ(t.Seller, "1Seller");
  EXPECT_EQ(t.Article.String(), "render <fast>");
  // Bitcoin amounts count units of 0.00000001 BTC: 1.5 mBTC is 0.0015 BTC, or 150000 units, and
  // the fee of 2 uBTC is 200.
  EXPECT_EQ(t.Price, money::Money(150000, Currency::BTC));
  EXPECT_EQ(t.Fee, money::Money(200, Currency::BTC));
  EXPECT_EQ(t.State, TxState::RETIRED);
  EXPECT_EQ(t.Phase, TxPhase::WORKING);
  // The +02:00 offset is kept as 2 * 3600 = 7200 seconds instead of being normalised to UTC.
  // Without it the time could not be written back in its original form.
  EXPECT_EQ(t.Timeout.offsetSeconds, 7200);
  EXPECT_EQ(t.WorkerURL, "http://10.0.0.1:8082/w/1?a=b&c=d");
  // The lines below dereference these optionals, so the test has to stop here if one is absent.
  ASSERT_TRUE(t.WorkHash && t.WorkSecretHash && t.BuyerSecret && t.EncryptedResultReceipt && t.ResultDecryptionKey);
  EXPECT_EQ(t.WorkHash->bytes[0], 0x11);
  EXPECT_EQ(t.BuyerSecret->bytes[31], 0x33);
  EXPECT_EQ(t.EncryptedResultReceipt->Hash.bytes[5], 0x44);
  // Index 64 is the last byte of the signature, the 0x11 that comes from the padded final Base64
  // group. It shows that the tail is decoded too.
  EXPECT_EQ(t.EncryptedResultReceipt->HashSignature.bytes[64], 0x11);
  EXPECT_EQ(t.ResultDecryptionKey->bytes[0], 0x55);
  EXPECT_EQ(t.MatchKey(), "render <fast>:BTC");

  // Re-encoding gives the same document, and decoding that the same record.
  EXPECT_EQ(t.MarshalJSON(), fullTransactionJSON());
  Transaction again;
  ASSERT_TRUE(again.UnmarshalJSON(t.MarshalJSON()));
  EXPECT_EQ(again, t);
}

TEST(TransactionTest, EveryOptionalFieldNullRoundTrips) {
  // Start from a record with every optional value present: null clears them.
  Transaction t;
  ASSERT_TRUE(t.UnmarshalJSON(fullTransactionJSON()));
  ASSERT_TRUE(t.UnmarshalJSON(nullTransactionJSON()));
  EXPECT_FALSE(t.WorkerURL);
  EXPECT_FALSE(t.WorkHash);
  EXPECT_FALSE(t.WorkSecretHash);
  EXPECT_FALSE(t.BuyerSecret);
  EXPECT_FALSE(t.EncryptedResultReceipt);
  EXPECT_FALSE(t.ResultDecryptionKey);
  // Comparing with a default record also covers the plain fields, including the zero time, whose
  // text form is 0001-01-01T00:00:00Z.
  EXPECT_EQ(t, Transaction{});
  EXPECT_EQ(t.MarshalJSON(), nullTransactionJSON());
  EXPECT_EQ(Transaction{}.MarshalJSON(), nullTransactionJSON());
}

TEST(TransactionTest, KeysIgnoreCaseAndUnknownKeysAreIgnored) {
  Transaction t;
  // Mixes lower-case and upper-case keys with an unknown member whose value is itself nested, so
  // skipping has to pass over a whole object and not just a scalar.
  ASSERT_TRUE(t.UnmarshalJSON(R"({"revision":3,"PHASE":"TRANSMITTING","workhash":null,"Extra":{"x":[1,2]},
                                   "workerurl":"http://s/","Price":"EUR 2"})"));
  EXPECT_EQ(t.Revision, 3);
  EXPECT_EQ(t.Phase, TxPhase::TRANSMITTING);
  EXPECT_FALSE(t.WorkHash);
  EXPECT_EQ(t.WorkerURL, "http://s/");
  // The document sets no article, so the key starts with the colon, followed by the currency taken
  // from the price.
  EXPECT_EQ(t.MatchKey(), ":EUR");
}

TEST(TransactionTest, MalformedDocumentsFailAndLeaveTheRecordUnchanged) {
  // A fully populated record makes the later comparison meaningful: a field that was cleared or
  // overwritten by a failed decoding would differ from this copy.
  Transaction before;
  ASSERT_TRUE(before.UnmarshalJSON(fullTransactionJSON()));
  const struct {
    std::string doc;
    // A prefix of the expected message. It is left empty where only the failure matters, and cut
    // to "json: " where the rest is the parser's own wording. The lengths are in bytes: "abcd" is
    // 2, "AAAA" in Base64 is 3. The bytes in the phase and price messages are the ASCII codes of
    // the digits, 0x34 for 4 and 49 for 1.
    std::string error;
  } cases[] = {
      {R"({"Phase":"working"})", "Invalid phase \"working\""},
      {R"({"Phase":4})", "Innvalid phase JSON: []byte{0x34}"},
      {R"({"Price":1})", "Illegal monetary value: [49]"},
      {R"({"Fee":"BTC 1.123456789"})", "Too many digits in fractional part of BTC 1.123456789"},
      {R"({"WorkHash":"abcd"})", "Length mismatch: 2 != 32"},
      {R"({"BuyerSecret":")" + std::string(63, 'a') + "\"}", "odd length hex string"},
      {R"({"EncryptedResultReceipt":{"HashSignature":"AAAA"}})", "Length mismatch: 3 != 65"},
      {R"({"ResultDecryptionKey":5})",
       "json: cannot unmarshal number into field Transaction.ResultDecryptionKey of type Tkey"},
      {R"({"Revision":"1"})", "json: cannot unmarshal string into field Transaction.Revision of type int64"},
      {R"({"State":300})", "json: cannot unmarshal number 300 into field Transaction.State of type int8"},
      {R"({"Matched":"not a time"})", ""},
      {R"({"Buyer":false})", "json: cannot unmarshal bool into field Transaction.Buyer of type string"},
      {R"([1,2])", "json: cannot unmarshal array into a value of type Transaction"},
      {R"({"Revision":1,)", "json: "},
      // A failure late in the document must not leave earlier fields applied.
      {R"({"Revision":99,"Buyer":"someone else","ResultDecryptionKey":"00"})", "Length mismatch: 1 != 32"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    // A fresh copy for each case, so that one case which did change the record could not affect
    // the next.
    Transaction t = before;
    auto r = t.UnmarshalJSON(tc.doc);
    ASSERT_FALSE(r);
    if (!tc.error.empty()) {
      EXPECT_TRUE(r.error().message().starts_with(tc.error)) << r.error().message();
    }
    EXPECT_EQ(t, before);
    // The encoded text is compared as well as the values, which would also reveal a change that
    // operator== does not see.
    EXPECT_EQ(t.MarshalJSON(), before.MarshalJSON());
  }
}

TEST(BidTest, JSONRoundTripAndMatchKey) {
  Bid b;
  b.Type = BidType::SELL;
  b.State = BidState::MATCHED;
  b.Article = ArticleId("foo");
  // 150 units print as "uBTC 1.5" because 1 uBTC is 100 units. The fee of a single unit prints as
  // "uBTC 0.01", so the smallest amount keeps its digits.
  b.Price = money::Money(150, Currency::BTC);
  b.Fee = money::Money(1, Currency::BTC);
  b.Participant = "1Addr";
  b.Document = "line1\nline2 & <more>";
  b.Signature = "c2ln";
  // The two times cover a fraction with trailing zeros dropped and a negative offset that is not a
  // whole hour. Both must come back in the text as they were given.
  auto created = base::parseRFC3339("2026-12-20T05:00:00.5Z");
  auto expires = base::parseRFC3339("2026-12-21T05:00:00-03:30");
  ASSERT_TRUE(created && expires);
  b.Created = *created;
  b.Expires = *expires;
  EXPECT_EQ(b.MatchKey(), "foo:BTC");

  EXPECT_EQ(b.MarshalJSON(),
            "{\"Type\":1,\"State\":2,\"Article\":\"foo\",\"Price\":\"uBTC 1.5\",\"Fee\":\"uBTC 0.01\","
            "\"Participant\":\"1Addr\",\"Document\":\"line1\\nline2 \\u0026 \\u003cmore\\u003e\",\"Signature\":\"c2ln\","
            "\"Created\":\"2026-12-20T05:00:00.5Z\",\"Expires\":\"2026-12-21T05:00:00-03:30\",\"Matched\":null,"
            "\"Transaction\":null}");
  Bid back;
  ASSERT_TRUE(back.UnmarshalJSON(b.MarshalJSON()));
  EXPECT_EQ(back, b);

  // Now the two optional members are present. back still holds null for them from the first round,
  // so this decoding has to fill them in.
  b.Matched = *created;
  b.Transaction = "tx-9";
  ASSERT_TRUE(back.UnmarshalJSON(b.MarshalJSON()));
  EXPECT_EQ(back, b);
  EXPECT_EQ(back.Transaction, "tx-9");
  EXPECT_EQ(back.MarshalJSON(), b.MarshalJSON());

  Bid eur;
  // The euro sign directly before the amount is accepted as a currency and yields the same name,
  // EUR, as the written form. The remaining members keep their defaults.
  ASSERT_TRUE(eur.UnmarshalJSON(R"({"article":"a b","price":"€1"})"));
  EXPECT_EQ(eur.MatchKey(), "a b:EUR");
  // The form encoding writes the blank as a plus sign, while MatchKey keeps the article's plain
  // text.
  EXPECT_EQ(eur.Article.FormString(), "a+b");

  Bid unchanged = b;
  // Bid types travel as numbers in JSON, so the name BUY is refused even though it is the text
  // used in log lines.
  auto r = unchanged.UnmarshalJSON(R"({"Type":"BUY"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into field Bid.Type of type int8");
  EXPECT_EQ(unchanged, b);
  // null is no document at all.
  ASSERT_TRUE(unchanged.UnmarshalJSON("null"));
  EXPECT_EQ(unchanged, b);
}

TEST(RawBidAndTmessageTest, JSONRoundTrips) {
  // The fields are given in declared order. Currencies other than Bitcoin have a finer unit:
  // 3000000000 is BRL 3, so one real is 1000000000 units.
  RawBid rb{BidType::SELL, ArticleId("x"), money::Money(3000000000, Currency::BRL)};
  EXPECT_EQ(rb.MarshalJSON(), R"({"Type":1,"Article":"x","Price":"BRL 3"})");
  RawBid rb2;
  ASSERT_TRUE(rb2.UnmarshalJSON(rb.MarshalJSON()));
  EXPECT_EQ(rb2, rb);

  Tmessage m;
  m.Received = *base::parseRFC3339("2026-12-20T05:00:00Z");
  m.Document = "doc";
  m.Signature = "sig";
  m.From = Origin::FROM_SELLER;
  m.Accepted = true;
  m.RejectMessage = "";
  m.PrePhase = TxPhase::TRANSMITTING;
  m.PostPhase = TxPhase::WORKING;
  // From is written as its number, 1 for the seller, while the phases are written by name. The
  // empty reject message stays in the document as "" and is not left out.
  EXPECT_EQ(m.MarshalJSON(),
            R"({"Received":"2026-12-20T05:00:00Z","Document":"doc","Signature":"sig","From":1,"Accepted":true,)"
            R"("RejectMessage":"","PrePhase":"TRANSMITTING","PostPhase":"WORKING"})");
  Tmessage m2;
  ASSERT_TRUE(m2.UnmarshalJSON(m.MarshalJSON()));
  EXPECT_EQ(m2, m);
  // Numbers are not converted to booleans, so 1 is refused rather than read as true.
  auto r = m2.UnmarshalJSON(R"({"Accepted":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number into field Tmessage.Accepted of type bool");
}

// Money and phases are read from the raw bytes between the quotes, as their
// standalone decoders read them: an escaped form is refused the same way,
// while escapes in text members are decoded as usual.
template <typename T>
base::Result<void> decodeKeeping(std::string_view doc, const T& start) {
  // Works on a copy, so start can serve several cases and also be the reference for the
  // comparison.
  T record = start;
  auto r = record.UnmarshalJSON(doc);
  if (!r) {
    // EXPECT is needed because the ASSERT macros can only be used in functions that return void.
    // The result still goes back to the caller, which checks the message.
    EXPECT_EQ(record, start) << doc << ": a failed decoding leaves the record as it was";
  }
  return r;
}

TEST(RecordsTest, MoneyAndPhasesAreReadFromTheRawBytes) {
  // Both helpers read the error without testing for one, so they may be given only texts that the
  // decoder refuses. The argument includes the surrounding quotes, as raw JSON does.
  auto moneyError = [](std::string_view raw) { return money::Money().UnmarshalJSON(raw).error().message(); };
  auto phaseError = [](std::string_view raw) {
    TxPhase p{};
    return UnmarshalJSON(p, raw).error().message();
  };
  Transaction tx;
  ASSERT_TRUE(tx.UnmarshalJSON(fullTransactionJSON()));
  const struct {
    const char* what;
    // Hides the record type, so a single table can hold cases for all four records, each with its
    // own starting value. The lambdas capture tx by reference, so it must outlive the table.
    std::function<base::Result<void>(std::string_view)> decode;
    std::string doc;
    std::string error;
  } cases[] = {
      {"Transaction.Price", [&](std::string_view d) { return decodeKeeping(d, tx); },
       R"({"Price":"\u0042TC 1"})", moneyError(R"("\u0042TC 1")")},
      {"Transaction.Fee", [&](std::string_view d) { return decodeKeeping(d, tx); },
       R"({"Article":"a\tb","Fee":"BTC\u00201"})", moneyError(R"("BTC\u00201")")},
      {"Transaction.Phase", [&](std::string_view d) { return decodeKeeping(d, tx); },
       R"({"Phase":"\u0057ORKING"})", phaseError(R"("\u0057ORKING")")},
      {"Transaction.Phase, escaped solidus", [&](std::string_view d) { return decodeKeeping(d, tx); },
       R"({"Phase":"WORKING\/"})", phaseError(R"("WORKING\/")")},
      {"Bid.Price", [&](std::string_view d) { return decodeKeeping(d, Bid{}); },
       R"({"Document":"x\ny","Price":"\u20ac1"})", moneyError(R"("\u20ac1")")},
      {"Bid.Fee, after a good price", [&](std::string_view d) { return decodeKeeping(d, Bid{}); },
       R"({"Price":"\u00801","Fee":"mBTC\u0020 1"})", moneyError(R"("\u00801")")},
      {"RawBid.Price", [&](std::string_view d) { return decodeKeeping(d, RawBid{}); },
       R"({"Type":1,"Price":"\"BTC 1\""})", moneyError(R"("\"BTC 1\"")")},
      {"Tmessage.PrePhase", [&](std::string_view d) { return decodeKeeping(d, Tmessage{}); },
       R"({"Document":"\"signed\"","PrePhase":"WORK\u0049NG"})", phaseError(R"("WORK\u0049NG")")},
      {"Tmessage.PostPhase", [&](std::string_view d) { return decodeKeeping(d, Tmessage{}); },
       R"({"PostPhase":"\u0046INISHED"})", phaseError(R"("\u0046INISHED")")},
      // The member that counts is the last of equal names, and only its bytes matter.
      {"last duplicate escaped", [&](std::string_view d) { return decodeKeeping(d, tx); },
       R"({"Price":"BTC 2","Price":"\u0042TC 1"})", moneyError(R"("\u0042TC 1")")},
      {"last of other case escaped", [&](std::string_view d) { return decodeKeeping(d, tx); },
       R"({"PRICE":"BTC 2","price":"\u0042TC 1"})", moneyError(R"("\u0042TC 1")")},
      {"escaped duplicate in a nested record", [&](std::string_view d) { return decodeKeeping(d, Bid{}); },
       R"({"Price":"BTC 1","Price":{"a":"\n"},"Price":"\u0042TC 1","Type":1})", moneyError(R"("\u0042TC 1")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.decode(c.doc);
    ASSERT_FALSE(r) << c.doc;
    // The whole message must be equal here, not just a prefix: a money or phase error inside a
    // record reads exactly like that of the standalone decoder.
    EXPECT_EQ(r.error().message(), c.error);
  }

  // Escapes elsewhere, and in earlier members of the same name, change nothing.
  Transaction t = tx;
  // Each refused form is followed by a good member of the same name, in some cases with other
  // letter case. Price ends as BTC 2, Phase as WORKING and Fee as uBTC 1. Even the array given
  // first for Fee causes no error, because only the last member is decoded.
  ASSERT_TRUE(t.UnmarshalJSON(R"({"Article":"\u0042TC","Price":"\u0042TC 1","PRICE":"BTC 2","Buyer":"\"b\"",)"
                              R"("Phase":"WORK\u0049NG","Phase":"WORKING","Fee":["\u0042"],"fee":"uBTC 1"})"));
  EXPECT_EQ(t.Article.String(), "BTC");
  EXPECT_EQ(t.Buyer, "\"b\"");
  EXPECT_EQ(t.Price, money::Money(200000000, Currency::BTC));
  EXPECT_EQ(t.Fee, money::Money(100, Currency::BTC));
  EXPECT_EQ(t.Phase, TxPhase::WORKING);
  Tmessage m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"RejectMessage":"no\u0021","PrePhase":"TRANSMITTING","Document":"\\"})"));
  EXPECT_EQ(m.RejectMessage, "no!");
  EXPECT_EQ(m.Document, "\\");
  EXPECT_EQ(m.PrePhase, TxPhase::TRANSMITTING);
}

TEST(ReprTest, NamesEveryField) {
  Bid b;
  // The quote inside the article must be printed with a backslash, otherwise the end of the value
  // in a log line would be ambiguous.
  b.Article = ArticleId("a\"b");
  b.Price = money::Money(5, Currency::BTC);
  b.Transaction = "tx";
  EXPECT_EQ(Repr(b),
            "fenwox.Bid{Type:BUY, State:INQUEUE, Article:\"a\\\"b\", Price:money.Money{Amount:5, Currency:BTC}, "
            "Fee:money.Money{Amount:0, Currency:BTC}, Participant:\"\", Document:\"\", Signature:\"\", "
            "Created:\"0001-01-01T00:00:00Z\", Expires:\"0001-01-01T00:00:00Z\", Matched:nil, Transaction:\"tx\"}");
  EXPECT_EQ(Repr(RawBid{BidType::SELL, ArticleId("x"), money::Money(1, Currency::EUR)}),
            "fenwox.RawBid{Type:SELL, Article:\"x\", Price:money.Money{Amount:1, Currency:EUR}}");

  Transaction t;
  ASSERT_TRUE(t.UnmarshalJSON(fullTransactionJSON()));
  // Only the parts with their own notation are checked: the start, a time with an offset, the
  // fixed-size values, the nested receipt and the end.
  std::string text = Repr(t);
  EXPECT_TRUE(text.starts_with("fenwox.Transaction{Revision:17, BuyerBid:\"bid-b\", ")) << text;
  EXPECT_NE(text.find("Phase:WORKING, Timeout:\"2026-12-20T06:00:00+02:00\", "), std::string::npos) << text;
  EXPECT_NE(text.find("WorkHash:fenwox.Thash(\"" + hex64('1') + "\")"), std::string::npos) << text;
  EXPECT_NE(text.find("EncryptedResultReceipt:fenwox.Treceipt{Hash:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("ResultDecryptionKey:fenwox.Tkey(\"" + hex64('5') + "\")}")) << text;
  EXPECT_NE(Repr(Transaction{}).find("WorkerURL:nil, WorkHash:nil"), std::string::npos);

  Tmessage m;
  m.RejectMessage = "no\n";
  // The notation prints the role by name, Buyer, where JSON has a number. The line break in the
  // reject message is escaped, so a record stays on one log line.
  EXPECT_EQ(Repr(m),
            "fenwox.Tmessage{Received:\"0001-01-01T00:00:00Z\", Document:\"\", Signature:\"\", From:Buyer, "
            "Accepted:false, RejectMessage:\"no\\n\", PrePhase:ESTABLISHING, PostPhase:ESTABLISHING}");
}

}  // namespace
}  // namespace fenwox::common::fenwox
