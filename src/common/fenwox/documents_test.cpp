/*
 * Fixes the signed texts byte for byte and then uses them in signing and verification. Tables
 * cover normalizing and the bid text, and further tests cover the order of message arguments and a
 * long message. The signature tests accept stored signatures and freshly made ones, then refuse
 * altered documents, another address and text that is no signature. One key pair serves them all,
 * so the stored signatures hold only as long as its key and address stay as they are.
 */
#include "common/fenwox/documents.h"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto_rand.h"
#include "base/hex.h"
#include "common/bitcoin/keypair.h"
#include "common/bitcoin/signature.h"

namespace fenwox::common::fenwox {
namespace {

// The key of 1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs (compressed), a widely
// published example key; testdata/sign_message.py signs with it too.
constexpr std::string_view kParticipantSecret = "18e6615ddc762b35405bcf060df2a0997ee2fea6417100c130734f22fa18f006";
// Has to be the address of the key above in its compressed form, as stored signatures are checked
// against it.
constexpr std::string_view kParticipant = "1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs";

bitcoin::KeyPairPtr participantKey() {
  // `true` selects the compressed public key; the uncompressed form of the same key has a
  // different address.
  auto kp = bitcoin::KeyPair::FromPrivateKeyRaw(*base::hexDecode(kParticipantSecret), true, 0);
  EXPECT_TRUE(kp);
  return *kp;
}

// The price must be a text `ParseMoney` accepts, since its result is used directly.
RawBid rawBid(BidType type, std::string article, std::string_view price) {
  RawBid b;
  b.Type = type;
  b.Article = ArticleId(std::move(article));
  b.Price = *money::ParseMoney(price);
  return b;
}

TEST(NormalizeTest, DropsBlanksThenEscapes) {
  // Escaping works byte by byte, so the one letter in the last row, two bytes in UTF-8, becomes
  // two escapes.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"mBTC 1.5", "mBTC1.5"},
      {"", ""},
      {"   ", ""},
      {" a b ", "ab"},
      {"a+b", "a%2Bb"},
      {"a\tb", "a%09b"},  // only the space character is a blank
      {"x=1&y", "x%3D1%26y"},
      {"-_.~", "-_.~"},
      {"\xc3\xbc", "%C3%BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

TEST(BidDocumentTest, ExactText) {
  // The unit in the document follows the amount and not the input: "BTC 0.0015" prints as "mBTC
  // 1.5" and normalizes to "mBTC1.5". The article "a b" keeps its blank as "+", while the price
  // loses its own.
  struct Case {
    RawBid bid;
    std::string nonce, doc;
  } cases[] = {
      {rawBid(BidType::BUY, "a b", "BTC 0.0015"), "N",
       "article=a+b&type=BUY&price=mBTC1.5&address=A&nonce=N"},
      {rawBid(BidType::SELL, "x&y=z", "EUR 2"), " n+1 ",  // the nonce goes in as it is
       "article=x%26y%3Dz&type=SELL&price=EUR2&address=A&nonce= n+1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(BidDocument(c.bid, "A", c.nonce), c.doc);
}

TEST(TxMessageDocumentTest, SortedNamesNormalizedValuesAndTxid) {
  TxArguments accept{{"acceptresult", "on"}};
  EXPECT_EQ(TxMessageDocument(accept, "t7"), "acceptresult=on&txid=t7");
  EXPECT_EQ(accept.at("txid"), "t7") << "the caller's map gets the txid";

  std::string h(64, 'a');
  // Listed here in the wrong order on purpose of the check below: "workhash" sorts before
  // "worksecrethash" because "h" comes before "s".
  TxArguments buyer{{"worksecrethash", h}, {"workhash", h}};
  EXPECT_EQ(TxMessageDocument(buyer, "t1"), "txid=t1&workhash=" + h + "&worksecrethash=" + h);

  TxArguments blanks{{"workerurl", "http://h:1/a b?c=d"}, {"txid", "old"}};
  // The new txid "t 2" takes the place of "old" and loses its blank, as does the URL, where the
  // blank vanishes instead of becoming "+".
  EXPECT_EQ(TxMessageDocument(blanks, "t 2"), "txid=t2&workerurl=http%3A%2F%2Fh%3A1%2Fab%3Fc%3Dd")
      << "txid replaced, values normalized";

  // Names are compared as bytes: upper case sorts before lower case.
  EXPECT_EQ(TxMessageDocument(TxArguments{{"b", "1"}, {"Z", "2"}, {"a", "3"}}), "Z=2&a=3&b=1");
}

TEST(TxMessageDocumentTest, TransmitFinishedTakesTheThreeByteLength) {
  std::string hash(64, 'c'), key(64, 'd');
  auto kp = participantKey();
  auto sig = kp->SignMessage(hash);
  ASSERT_TRUE(sig);
  TxArguments args{{"encresulthash", hash}, {"encresulthashsig", *sig}, {"encresultkey", key}};
  std::string doc = TxMessageDocument(args, "t1");
  // A signed Bitcoin message is hashed with its length in front, which takes one byte up to 252
  // and three bytes from 253.
  ASSERT_GT(doc.size(), 252u);
  // 14 and 18 are the lengths of "encresulthash=" and "&encresulthashsig=", and 64 that of the
  // hash; the comparison ends where the signature begins.
  EXPECT_EQ(doc.substr(0, 14 + 64 + 18), "encresulthash=" + hash + "&encresulthashsig=");
  auto docSig = kp->SignMessage(doc);
  ASSERT_TRUE(docSig);
  EXPECT_TRUE(bitcoin::VerifySignatureBase64(doc, kParticipant, *docSig));
}

// Documents and signatures made by testdata/sign_message.py, a signer that
// shares no code with the node: the node builds the same texts and accepts
// the signatures.
TEST(DocumentSignatureTest, SignaturesMadeOutsideVerify) {
  std::string bidDoc = BidDocument(rawBid(BidType::BUY, "a b", "BTC 0.0015"), kParticipant, "N 1");
  // Compared before the signature is checked, so a difference in the text shows up as such. The
  // blank in the nonce stays.
  ASSERT_EQ(bidDoc, "article=a+b&type=BUY&price=mBTC1.5&address=1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs&nonce=N 1");
  Bid bid;
  bid.Participant = kParticipant;
  bid.Document = bidDoc;
  bid.Signature = "H5z2lEMADc9j0YEYTY5GgMhBKlvZY6OXmpsoxrDnbZ24M0fqTypU6F0GfPBucnhAVwJLQLK+hZM9iFg+dc6atf8=";
  EXPECT_TRUE(bid.Verify());

  std::string hash, key;
  // 32 rounds of two characters give 64 hex digits each.
  for (int i = 0; i < 32; ++i) {
    hash += "ab";
    key += "0f";
  }
  TxArguments args{
      {"encresulthash", hash},
      {"encresulthashsig", "H6dFAiGLTGLF7dOdv6jLOuDEXj4gBzwxbGlk2faPBWIcEVAljYWF1bSvQtVYYiWD5lekkdJoEKUPKVVSvz7EIcE="},
      {"encresultkey", key},
  };
  // The inner signature covers the hash alone. The outer one below covers the whole document,
  // which contains the inner one in escaped form.
  EXPECT_TRUE(bitcoin::VerifySignatureBase64(hash, kParticipant, args["encresulthashsig"]));
  std::string doc = TxMessageDocument(args, "t1");
  // Names and separators take 14 + 18 + 14 + 6 characters, hash and key 64 each, the txid 2 and
  // the signature 88. Its closing "=" becomes "%3D" and adds 2, which makes 272.
  EXPECT_EQ(doc.size(), 272u);
  EXPECT_TRUE(VerifyDocument(
      doc, kParticipant, "H1MKghw/0ZXhZjD4Ya93S+OB3TrkFqjdatOxyKhCtzKdAgi45wsJR5gPqw/KKFGyVh5PCJQ/YiOmRYKJ1YcVNLY="));
}

TEST(DocumentSignatureTest, OwnSignaturesVerifyAndTamperingFails) {
  auto kp = participantKey();
  Bid bid;
  bid.Participant = kp->GetAddress();
  bid.Document = BidDocument(rawBid(BidType::SELL, "work", "BTC 1"), bid.Participant, "n");
  auto sig = kp->SignMessage(bid.Document, base::cryptoRand());
  ASSERT_TRUE(sig);
  bid.Signature = *sig;
  EXPECT_TRUE(bitcoin::VerifySignatureBase64(bid.Document, bid.Participant, bid.Signature));
  EXPECT_TRUE(bid.Verify());

  Bid changed = bid;
  changed.Document += "x";
  auto bad = changed.Verify();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Could not validate signature: ")) << bad.error().message();

  // Document and signature still belong together here; only the claimed address differs.
  Bid other = bid;
  other.Participant = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH";
  EXPECT_FALSE(other.Verify());

  Bid garbage = bid;
  // Text that is not Base64 must fail with the same prefix as a signature that does not match.
  garbage.Signature = "not base64!";
  auto g = garbage.Verify();
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with("Could not validate signature: "));
}

}  // namespace
}  // namespace fenwox::common::fenwox
