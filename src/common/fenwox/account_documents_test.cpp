/*
 * Pins the signed texts of the account records as literal strings and checks which addresses their
 * signatures verify for. The tests sign with the participant's key; the trusted account appears
 * only as an address, so its one genuine signature is a literal made elsewhere. Most negative
 * checks change one thing in a record that has just verified, which ties the failure to that
 * change. Signing errors are provoked with an empty random source.
 */
#include "common/fenwox/account_documents.h"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto_rand.h"
#include "base/hex.h"
#include "common/bitcoin/signature.h"
#include "testing/fixed_reader.h"

namespace fenwox::common::fenwox {
namespace {

using base::Values;

bitcoin::KeyPairPtr keyFrom(std::string_view secretHex) {
  auto kp = bitcoin::KeyPair::FromPrivateKeyRaw(*base::hexDecode(secretHex), true, 0);
  EXPECT_TRUE(kp);
  return *kp;
}

// The keys of testdata/sign_message.py: the participant (a widely published
// example key) and the trusted account of these tests.
bitcoin::KeyPairPtr participantKey() {
  return keyFrom("18e14a7b6a307f426a94f8114701e7c8e774e7f9a47e2c2035db29a206321725");
}
// Must stay the address of participantKey(): the tests compare it with the Signer that signing
// fills in and verify that key's signatures against it.
constexpr std::string_view kParticipant = "1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs";
constexpr std::string_view kTrusted = "1ANNLvWCnfyRyVN4XjGQycHMKTpgPPZeVR";

// The cases separate a blank (%20) from a real plus (%2B) and show that empty fields keep their
// names in the text. The "sig" of the first case must not turn up in its document.
TEST(DepositAddressRequestTest, DocumentWritesBlanksAsPercent20) {
  struct Case {
    DepositAddressRequest req;
    std::string doc;
  } cases[] = {
      {{"n 1", "A", "S", "sig"}, "nonce=n%201&participant=A&signer=S"},
      {{"a+b", "A B", "", ""}, "nonce=a%2Bb&participant=A%20B&signer="},
      {{"", "", "", ""}, "nonce=&participant=&signer="},
  };
  for (const auto& c : cases) EXPECT_EQ(c.req.document(), c.doc);
}

TEST(DepositAddressRequestTest, ValuesRoundTrip) {
  DepositAddressRequest req{"n 1", "A", "S", "sig=="};
  Values v;
  // A foreign key shows that ToValues adds to the given set without clearing it. Encoded this way
  // the blank is still "+" and the signature is included, unlike in document().
  v.Set("other", "kept");
  req.ToValues(v);
  EXPECT_EQ(v.Encode(), "nonce=n+1&other=kept&participant=A&signature=sig%3D%3D&signer=S");
  DepositAddressRequest back;
  back.FromValues(v);
  EXPECT_EQ(back, req);
  // Starts with every field filled, so the comparison fails if an absent key leaves an old value
  // behind.
  DepositAddressRequest empty{"x", "y", "z", "w"};
  empty.FromValues(Values{});
  EXPECT_EQ(empty, (DepositAddressRequest{}));
}

TEST(DepositAddressRequestTest, SignWithSetsSignerAndVerifies) {
  auto kp = participantKey();
  // The wrong signer given here has to be replaced by the key's own address during signing.
  DepositAddressRequest req{"nonce 7", std::string(kParticipant), "someone else", ""};
  ASSERT_TRUE(req.SignWith(*kp, base::cryptoRand()));
  EXPECT_EQ(req.Signer, kParticipant);
  EXPECT_TRUE(bitcoin::VerifySignatureBase64(req.document(), kParticipant, req.Signature));
  EXPECT_TRUE(req.VerifyWith(kParticipant));
  EXPECT_FALSE(req.VerifyWith(kTrusted));

  DepositAddressRequest moved = req;
  moved.Signer = std::string(kTrusted);
  EXPECT_FALSE(moved.VerifyWith(kParticipant)) << "the signer is part of the signed text";

  DepositAddressRequest failing = req;
  // A reader with no bytes gives signing no randomness, which makes it fail. The copy already
  // holds a valid signature, so an overwrite would show.
  testing::FixedReader dry("");
  EXPECT_FALSE(failing.SignWith(*kp, dry));
  EXPECT_EQ(failing.Signature, req.Signature) << "a failed signing keeps the signature";
}

TEST(DepositAddressMessageTest, DocumentKeyOrderAndMissingReference) {
  // The fields are given in declaration order, but the text is sorted by name, so depositaddress
  // comes before nonce. The slash in the reference is escaped as %2F.
  DepositAddressMessage m{"n 1", "1Dep", "P", "S", "ref/1", "sig"};
  EXPECT_EQ(m.document(), "depositaddress=1Dep&nonce=n%201&participant=P&reference=ref%2F1&signer=S");
  // The query has no reference: the stale value must go, and the document still carries an empty
  // reference= pair. The nonce n+1 is read as "n 1" and written back as n%201.
  auto parsed = base::ParseQuery("nonce=n+1&depositaddress=1Dep&participant=P&signer=S&signature=x");
  ASSERT_TRUE(parsed);
  DepositAddressMessage noRef;
  noRef.Reference = "stale";
  noRef.FromValues(*parsed);
  EXPECT_EQ(noRef.Reference, "");
  EXPECT_EQ(noRef.Signature, "x");
  EXPECT_EQ(noRef.document(), "depositaddress=1Dep&nonce=n%201&participant=P&reference=&signer=S");
}

// The trusted account's answer as testdata/sign_message.py signed it,
// received as the URL-encoded DepositInfo of an account.
TEST(DepositAddressMessageTest, MessageSignedOutsideVerifiesOnlyWithTheTrustedAccount) {
  // The signature fits only the text expected below. A change to a field value, to the order of
  // names or to the %20 form breaks this test, even if signing and verifying in this code still
  // agree with each other.
  DepositAddressMessage m{"n 1", "1Dep Addr", std::string(kParticipant), std::string(kTrusted), "",
                          "IEdwgobp7Z+M23tnVPaAQoeGNkXACQlihPqB/o10fh2mMrOFTv03uQme/A+6JibM6PBK65qjQgmD3St4XEwacJI="};
  Values v;
  m.ToValues(v);
  // The signature contains "+", "/" and "=", so this round trip also proves that a real plus does
  // not come back as a blank.
  auto parsed = base::ParseQuery(v.Encode());
  ASSERT_TRUE(parsed);
  DepositAddressMessage received;
  received.FromValues(*parsed);
  EXPECT_EQ(received, m);
  EXPECT_EQ(received.document(),
            "depositaddress=1Dep%20Addr&nonce=n%201&participant=1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs&reference=&signer="
            "1ANNLvWCnfyRyVN4XjGQycHMKTpgPPZeVR");
  EXPECT_TRUE(received.VerifyWith(kTrusted));
  EXPECT_FALSE(received.VerifyWith(kParticipant));

  // Only the payment address changes, which shows that it is covered by the signature.
  DepositAddressMessage redirected = received;
  redirected.DepositAddress = "1Thief";
  EXPECT_FALSE(redirected.VerifyWith(kTrusted));
}

TEST(DepositAddressMessageTest, SignedByAnotherKeyNamingTheTrustedAccountFails) {
  auto kp = participantKey();
  DepositAddressMessage forged{"n", "1Thief", std::string(kParticipant), "", "r", ""};
  ASSERT_TRUE(forged.SignWith(*kp, base::cryptoRand()));
  EXPECT_TRUE(forged.VerifyWith(kParticipant));
  // This check fails on two counts: the text differs from the signed one, and the key is not the
  // trusted account's.
  forged.Signer = std::string(kTrusted);
  EXPECT_FALSE(forged.VerifyWith(kTrusted));
  // Signing the text that names the trusted account does not help either.
  DepositAddressMessage named = forged;
  // Signs the text directly because SignWith would set Signer back to this key's address. The
  // signature now matches the text, which leaves the wrong key as the only reason to fail.
  auto sig = kp->SignMessage(named.document());
  ASSERT_TRUE(sig);
  named.Signature = *sig;
  EXPECT_FALSE(named.VerifyWith(kTrusted));
}

TEST(RelationTest, DocumentStringAndSignature) {
  auto kp = participantKey();
  Relation r;
  r.Source = "A";
  r.Target = "B";
  r.Type = RelationType::TRUSTS;
  r.Enabled = true;
  EXPECT_EQ(RelationDocument(r, "x"), "enabled=true&nonce=x&source=A&target=B&type=trusts");
  EXPECT_EQ(r.String(), "A -[trusts:true]-> B");
  r.Type = RelationType::WORKSFOR;
  r.Enabled = false;
  EXPECT_EQ(RelationDocument(r, "n 1&"), "enabled=false&nonce=n1%26&source=A&target=B&type=worksfor");
  EXPECT_EQ(r.String(), "A -[worksfor:false]-> B");

  // Verify checks against Source, so it has to be the signing key's address; the plain "A" used so
  // far served only the text checks.
  r.Source = kp->GetAddress();
  ASSERT_TRUE(r.SignWith(*kp, base::cryptoRand(), "x"));
  EXPECT_EQ(r.Document, RelationDocument(r, "x"));
  EXPECT_TRUE(bitcoin::VerifySignatureBase64(r.Document, r.Source, r.Signature));
  EXPECT_TRUE(r.Verify());
  // Document and Signature stay intact here; only the address they are checked against differs.
  Relation other = r;
  other.Source = std::string(kTrusted);
  auto bad = other.Verify();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Could not validate signature: ")) << bad.error().message();

  // Signing with another nonce would produce another Document, so comparing the whole record shows
  // that neither the text nor the signature was replaced.
  Relation keep = r;
  testing::FixedReader dry("");
  EXPECT_FALSE(keep.SignWith(*kp, dry, "other"));
  EXPECT_EQ(keep, r);
}

TEST(DepositTest, DocumentSignatureAndEquals) {
  auto kp = participantKey();
  Deposit d;
  d.Type = DepositType{3};
  d.Amount = *money::ParseMoney("BTC 1.5");
  d.Account = "1Acc";
  d.Reference = "bank ref";
  EXPECT_EQ(DepositDocument(d, "u 1", "n"), "account=1Acc&amount=BTC1.5&nonce=n&ref=bankref&type=3&uid=u1");
  // The amount's own text form: half a bitcoin prints in mBTC.
  d.Amount = *money::ParseMoney("BTC 0.5");
  EXPECT_EQ(DepositDocument(d, "u", "n"), "account=1Acc&amount=mBTC500&nonce=n&ref=bankref&type=3&uid=u");
  // -0.0015 BTC is -1.5 mBTC, and the sign follows the unit. This amount stays in the deposit and
  // is the one signed below.
  d.Amount = *money::ParseMoney("BTC -0.0015");
  EXPECT_EQ(DepositDocument(d, "u", "n"), "account=1Acc&amount=mBTC-1.5&nonce=n&ref=bankref&type=3&uid=u");

  ASSERT_TRUE(d.SignWith(*kp, base::cryptoRand(), "u", "n"));
  EXPECT_EQ(d.Document, DepositDocument(d, "u", "n"));
  EXPECT_TRUE(bitcoin::VerifySignatureBase64(d.Document, kParticipant, d.Signature));
  // The signer is the participant although the deposit's account is "1Acc": the address to check
  // against comes from the caller, not from the record.
  EXPECT_TRUE(d.Verify(kParticipant));
  auto bad = d.Verify(kTrusted);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Could not validate signature: "));

  Deposit same = d;
  same.Document.clear();
  same.Signature.clear();
  same.Created = base::Time{};
  EXPECT_TRUE(d.Equals(same));
  Deposit otherRef = d;
  otherRef.Reference = "x";
  // Keeps the number and changes only the currency, so comparing bare amounts would not be enough.
  // Each of the other variants also differs from the deposit in a single field.
  Deposit otherCurrency = d;
  otherCurrency.Amount.Currency = money::Currency::EUR;
  Deposit otherType = d;
  otherType.Type = DepositType{0};
  Deposit otherAccount = d;
  otherAccount.Account = "1Other";
  for (const Deposit* o : {&otherRef, &otherCurrency, &otherType, &otherAccount}) EXPECT_FALSE(d.Equals(*o));
}

}  // namespace
}  // namespace fenwox::common::fenwox
