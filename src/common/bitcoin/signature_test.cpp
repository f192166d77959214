// Message signatures, key recovery and the square roots behind it.
#include "common/bitcoin/signature.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto_rand.h"
#include "base/fault.h"
#include "base/format.h"
#include "base/hex.h"
#include "common/bitcoin/address.h"
#include "common/bitcoin/digest.h"
#include "common/bitcoin/keypair.h"

namespace fenwox::common::bitcoin {
namespace {

using bitelliptic::S256;

// A bad literal is reported with EXPECT and yields an empty string, so the calling test goes on
// and later checks may fail as a consequence; the streamed input names the literal at fault.
std::string fromHex(std::string_view hex) {
  auto out = base::hexDecode(hex);
  EXPECT_TRUE(out) << hex;
  return out.value_or("");
}

// Same contract as fromHex: undecodable text marks the test as failed and comes back as an empty
// string, which is why callers that index into the result depend on well-formed input.
std::string decodeB64(std::string_view text) {
  auto out = base::base64Decode(text);
  EXPECT_TRUE(out) << text;
  return out.value_or("");
}

mpz_class intFromDigest(std::string_view digest) { return bitelliptic::intFromBytes(digest); }

// Draws a new 32-byte secret on every call, so tests using it run on different keys each time and
// may rest only on properties that hold for any key. The caller picks the public key form, which
// decides both the address and the signature header.
KeyPairPtr randomKey(bool compressed) {
  std::string secret(32, '\0');
  EXPECT_TRUE(base::readFull(base::cryptoRand(), std::span<char>(secret.data(), secret.size())));
  auto kp = KeyPair::FromPrivateKeyRaw(secret, compressed, 0);
  EXPECT_TRUE(kp) << kp.error().message();
  return *kp;
}

// Rebuilds the hashed text by hand and compares digests. Up to 252 the length is one byte. For 253
// and 300 the last prefix byte is length / 2 instead of length / 256: 300 = 0x012c gives fd 2c 96,
// since 150 = 0x96, where Bitcoin writes fd 2c 01. 70000 = 0x00011170 is plain little-endian
// again, fe 70 11 01 00. Signatures over long texts depend on exactly these bytes.
TEST(SignatureDigest, LengthPrefix) {
  // 0x18 is 24, the length of the text that follows. It stands in a literal of its own because a
  // hex escape takes in every hex digit after it, and the B of "Bitcoin" would be read as part of
  // the number.
  const std::string magic = std::string("\x18") + "Bitcoin Signed Message:\n";
  struct Case {
    size_t length;
    std::string prefixHex;
  } cases[] = {{0, "00"}, {5, "05"}, {252, "fc"}, {253, "fdfd7e"}, {300, "fd2c96"}, {70000, "fe70110100"}};
  for (const auto& c : cases) {
    std::string message(c.length, 'm');
    EXPECT_EQ(SignatureDigest(message), Digest256(magic + fromHex(c.prefixHex) + message)) << c.length;
  }
}

struct Published {
  std::string message;
  std::string address;
  std::string signature;
};

// Signatures made by common Bitcoin wallets and tools over short messages,
// where the length prefix is the same one byte everywhere.
std::vector<Published> publishedSignatures() {
  // Each signature is 65 bytes: header, r, s. The header shows in the first Base64 characters:
  // "G8" gives 27 (uncompressed, recid 0), "Hz" gives 31 and "ID" gives 32 (compressed, recid 0
  // and 1). In the low/high pair r is the same while s becomes N - s, so the recid flips and the
  // header goes from 31 to 32.
  return {
      {"Test", "1BqtNgMrDXnCek3cdDVSer4BK7knNTDTSR",
       "ILoOBJK9kVKsdUOnJPPoDtrDtRSQw2pyMo+2r5bdUlNkSLDZLqMs8h9mfDm/alZo3DK6rKvTO0xRPrl6DPDpEik="},
      {"test message AAAAAAAAAA", "1LsPb3D1o1Z7CzEt1kv5QVxErfqzXxaZXv",
       "ID1VEsaxxrBFXNmWVTL5RKZQ5jZNSO845UFr1I5COO05bzt2wy187igIFBqhNEMtL+mV5Xhww9+eFUish1n+Xgg="},
      {"ECDSA is the most fun I have ever experienced", "16wrm6zJek6REbxbJSLsBHehn3Lj1vo57t",
       "H3x5bM2MpXK9MyLLbIGWQjZQNTP6lfuIjmPqMrU7YZ5CCm5bS9L+zCtrfIOJaloDb0mf9QBSEDIs4UCd/jou1VI="},
      {"Anything one man can imagine, other men can make real", "1Fo65aKq8s8iquMt6weF1rku1moWVEd5Ua",
       "IIONt3uYHbMh+vUnqDBGHP2gGu1Q2Fw0WnsKj05eT9P8KI2kGgPniiPirCd5IeLRnRdxeiehDxxsyn/VujUaX8o="},
      {"Tested with https://www.bitkassa.nl/signmessage-local", "15mgozmrZ7j6ZTpKQQ26MhR3q1wQ296oEb",
       "IB77gJYCT6HW7QTyfrTPM6j7dmTJze490EVo6C2gtJf0HkqyLX0S7mwYle9nNPrddVM+wND2ygHyWpuBE00etkw="},
      // Uncompressed key (header 27).
      {"Electrum", "1GPHVTY8UD9my6jyP4tb2TYJwUbDetyNC6",
       "G84dmJ8TKIDKMT9qBRhpX2sNmR0y5t+POcYnFFJCs66lJmAs3T8A6Sbpx7KA6yTQ9djQMabwQXRrDomOkIKGn18="},
      // The same document signed with a low and with a high s.
      {"Chancellor on brink of second bailout for banks", "15hETetDmcXm1mM4sEf7U2KXC9hDHFMSzz",
       "Hzsu0U/THAsPz/MSuXGBKSULz2dTfmrg1NsAhFp+wH5aKfmX4Db7ExLGa7FGn0m6Mf43KsbEOWpvUUUBTM3Uusw="},
      {"Chancellor on brink of second bailout for banks", "15hETetDmcXm1mM4sEf7U2KXC9hDHFMSzz",
       "IDsu0U/THAsPz/MSuXGBKSULz2dTfmrg1NsAhFp+wH5a1gZoH8kE7O05lE65YLZFzLx3sh/rDzXMbo1dQAJhhnU="},
      {"This is an example of a signed message.", "1JAd7XCBzGudGpJQSDSfpmJhiygtLQWaGL",
       base::base64Encode(fromHex("20fd8f2f7db5238fcdd077d5204c3e6949c261d700269cefc1d9d2dcef6b95023630ee617f6c8acf9eb4"
                                  "0c8edd704c9ca74ea4afc393f43f35b4e8958324cbdd1c"))},
  };
}

TEST(VerifySignature, PublishedSignaturesVerify) {
  for (const auto& p : publishedSignatures()) {
    auto r = VerifySignatureBase64(p.message, p.address, p.signature);
    // The streamed text is evaluated only when the expectation fails, so error() is read only on a
    // result that holds an error. The other assertions with a message rely on this too.
    EXPECT_TRUE(r) << p.signature << ": " << r.error().message();
    // The same signature does not vouch for another text.
    auto other = VerifySignatureBase64(p.message + ".", p.address, p.signature);
    // Changing the text does not break the ECDSA step: recovery finds some other key that fits the
    // new digest. The refusal therefore comes from the address comparison, and its message quotes
    // the text that was passed in.
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "Signature doesn't match document " + base::quote(p.message + "."));
  }
}

// Beyond 252 bytes the length prefix deviates from Bitcoin's own, so a
// signature that common software made over a long text does not verify here,
// while our own signatures of long texts do.
TEST(VerifySignature, LongTextsUseTheOwnLengthPrefix) {
  std::string longText;
  // 64 times 16 characters make 1024 bytes, well past the one-byte prefix. Bitcoin encodes that
  // length as fd 00 04, which ends in length / 256.
  for (int i = 0; i < 64; ++i) longText += "VeryLongMessage!";
  auto r = VerifySignature(longText, "1JAd7XCBzGudGpJQSDSfpmJhiygtLQWaGL",
                           fromHex("200a46476ceb84d06ef5784828026f922c8815f57aac837b8c013007ca8a8460db63ef917dbebaebd1"
                                   "08b1c814bbeea6db1f2b2241a958e53fe715cc86b199d9c3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Signature doesn't match document " + base::quote(longText));
  // The second half signs and verifies with the same digest function, so it passes whatever the
  // prefix is; only the foreign signature above pins the deviation.
  auto key = randomKey(true);
  auto sig = key->SignMessage(longText);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifySignatureBase64(longText, key->GetAddress(), *sig));
}

TEST(SignMessage, RoundTripsOverLengthsAndKeys) {
  // The fixed seed makes the extra lengths, the message bytes and the flipped positions
  // repeatable. Keys and nonces still come from the system's random source, so the signatures
  // differ from run to run.
  std::mt19937 rng(12345);
  // These lengths sit on both sides of the points where the prefix changes its form: 252/253 and
  // 65535/65536. Zero covers the empty message.
  std::vector<size_t> lengths = {0, 1, 252, 253, 300, 65535, 65536, 70000};
  for (int i = 0; i < 24; ++i) lengths.push_back(rng() % 600);
  for (size_t i = 0; i < lengths.size(); ++i) {
    bool compressed = i % 2 == 0;
    auto key = randomKey(compressed);
    std::string message(lengths[i], '\0');
    // Bytes of any value occur, zero included, so the message has to travel by length and never as
    // a C string.
    for (char& c : message) c = static_cast<char>(rng());
    auto sig = key->SignMessage(message);
    ASSERT_TRUE(sig) << sig.error().message();
    // 65 bytes fill 21 groups of three with two bytes left over, hence 22 groups of four
    // characters, the last ending in one '='.
    ASSERT_EQ(sig->size(), 88u);
    std::string raw = decodeB64(*sig);
    ASSERT_EQ(raw.size(), 65u);
    // The cast through unsigned char keeps a header of 128 or more from turning negative where
    // char is signed.
    int header = static_cast<unsigned char>(raw[0]);
    // The header is 27 + recid, plus 4 for a compressed key, which gives the separate ranges
    // 27..30 and 31..34.
    if (compressed) {
      EXPECT_TRUE(header >= 31 && header <= 34) << header;
    } else {
      EXPECT_TRUE(header >= 27 && header <= 30) << header;
    }
    auto verified = VerifySignatureBase64(message, key->GetAddress(), *sig);
    EXPECT_TRUE(verified) << lengths[i] << ": " << verified.error().message();
    // An empty message has no byte to change, and the modulo below would divide by zero.
    if (!message.empty()) {
      std::string changed = message;
      // XOR with a nonzero mask cannot give the same byte back, so the changed text is certain to
      // differ.
      changed[rng() % changed.size()] ^= 0x20;
      auto bad = VerifySignatureBase64(changed, key->GetAddress(), *sig);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().message(), "Signature doesn't match document " + base::quote(changed));
    }
  }
}

TEST(SignMessage, CompressionSelectsHeaderAndAddress) {
  std::string secret = fromHex("0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611");
  auto compressed = *KeyPair::FromPrivateKeyRaw(secret, true, 0);
  auto uncompressed = *KeyPair::FromPrivateKeyRaw(secret, false, 0);
  // The address is derived from the encoded public key, and the two encodings of one point differ,
  // so a single secret owns two addresses.
  ASSERT_NE(compressed->GetAddress(), uncompressed->GetAddress());
  auto sigC = compressed->SignMessage("hello");
  auto sigU = uncompressed->SignMessage("hello");
  ASSERT_TRUE(sigC && sigU);
  std::string rawC = decodeB64(*sigC), rawU = decodeB64(*sigU);
  // The same secret signs both; only the header's compression flag differs in meaning.
  EXPECT_GE(static_cast<unsigned char>(rawC[0]), 31);
  EXPECT_LE(static_cast<unsigned char>(rawU[0]), 30);
  EXPECT_TRUE(VerifySignatureBase64("hello", compressed->GetAddress(), *sigC));
  EXPECT_TRUE(VerifySignatureBase64("hello", uncompressed->GetAddress(), *sigU));
  // Both crossed checks recover the right point. The header then selects the encoding the address
  // is built from, and that address is not the one given, so the failure is a mismatch and not an
  // invalid signature.
  auto crossC = VerifySignatureBase64("hello", uncompressed->GetAddress(), *sigC);
  auto crossU = VerifySignatureBase64("hello", compressed->GetAddress(), *sigU);
  ASSERT_FALSE(crossC);
  ASSERT_FALSE(crossU);
  EXPECT_EQ(crossC.error().message(), "Signature doesn't match document \"hello\"");
  EXPECT_EQ(crossU.error().message(), "Signature doesn't match document \"hello\"");
  // Headers outside 27..34 count as compressed: 35 = 31 + 4 works like 31.
  rawC[0] = static_cast<char>(static_cast<unsigned char>(rawC[0]) - 31 + 35);
  // With recid 0 the header is now 35, and 35 - 27 = 8: above 3 means compressed, and the low two
  // bits still give recid 0. The raw bytes go in directly, without Base64.
  EXPECT_TRUE(VerifySignature("hello", compressed->GetAddress(), rawC));
}

TEST(SignMessage, TwiceGivesTwoValidSignatures) {
  auto key = randomKey(true);
  auto a = key->SignMessage("same document"), b = key->SignMessage("same document");
  ASSERT_TRUE(a && b);
  // Equal output would mean that both calls used the same nonce. Neither a test nor a caller may
  // therefore compare signatures to find out whether two documents are the same.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(VerifySignatureBase64("same document", key->GetAddress(), *a));
  EXPECT_TRUE(VerifySignatureBase64("same document", key->GetAddress(), *b));
}

// Fails after the bytes it holds.
class FailingReader : public base::Reader {
 public:
  // Reports the error on the first call and leaves the span unwritten, so signing never gets a
  // nonce from it.
  base::Result<size_t> read(std::span<char>) override { return base::fail(base::errorf("no entropy")); }
};

TEST(SignMessage, Errors) {
  auto key = randomKey(true);
  FailingReader broken;
  auto r = key->SignMessage("x", broken);
  ASSERT_FALSE(r);
  // The reader's own error comes through unchanged, without a prefix.
  EXPECT_EQ(r.error().message(), "no entropy");
  // A private key whose public point is not its own: recid 0 and 1 recover
  // other points, and recid 2 ends signing with the recovery's error.
  bitecdsa::PrivateKey mismatched = key->ECDSAKey();
  // The private scalar stays the key's own while the public point becomes the generator G, so the
  // signature itself is sound but no candidate recovered from it equals Public.
  mismatched.Public.X = S256().Gx;
  mismatched.Public.Y = S256().Gy;
  auto m = SignMessage("x", mismatched, true, base::cryptoRand());
  ASSERT_FALSE(m);
  // The sentinel is what signing returns once all four recids have been tried without a match.
  // That point is not reached here: recid 2 takes x = r + N, which stays below P only if r is
  // under P - N, roughly 2^128, a negligible chance for a random r. Recovery then fails and its
  // error is returned.
  EXPECT_FALSE(m.error().is(ErrCouldntSignMessage));
  EXPECT_NE(m.error().message().find(" >= " + S256().P.get_str()), std::string::npos) << m.error().message();
  EXPECT_EQ(ErrCouldntSignMessage.message(), "Couldn't sign message");
}

// A key pair is shared by tasks that sign at the same time.
TEST(SignMessage, ConcurrentSigningWithOneKeyPair) {
  auto key = randomKey(true);
  constexpr int kThreads = 4, kEach = 3;
  // The outer vector gets its full size before a thread starts, and each thread appends only to
  // its own inner vector, so no lock is needed. Growing the outer vector inside the threads would
  // break this.
  std::vector<std::vector<std::string>> sigs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running;
    // the rest is shared by reference and outlives the threads through the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto s = key->SignMessage("document " + std::to_string(t * kEach + i));
        // A signing error is stored as text in the signature's place. Verification on the main
        // thread then fails for it and prints that text.
        sigs[t].push_back(s ? *s : "error: " + s.error().message());
      }
    });
  }
  // All threads must have ended before sigs is read, and before the locals they refer to go out of
  // scope.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(sigs[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      // The index t * kEach + i gives every signature its own document, 0 to 11; thread 2 with i =
      // 1 signs "document 7". A result mixed up between threads would fail under the wrong text.
      EXPECT_TRUE(VerifySignatureBase64("document " + std::to_string(t * kEach + i), key->GetAddress(), sigs[t][i]))
          << sigs[t][i];
    }
  }
}

// Several cases carry two defects at once, and the exact message shows which check runs first:
// length before address, address before any work on the signature's numbers. Reordering the checks
// changes these messages.
TEST(VerifySignature, FailuresInCheckOrder) {
  auto key = randomKey(true);
  auto sig = key->SignMessage("doc");
  ASSERT_TRUE(sig);
  std::string raw = decodeB64(*sig);
  const auto& c = S256();

  // An r whose x³ + 7 has no square root: the "root" is no curve point.
  mpz_class noPoint = 1;
  while (legendre(noPoint * noPoint * noPoint + 7, c.P) != -1) ++noPoint;
  // P ≡ 3 mod 4, so sqrtMod returns a value even for a non-residue. The value is needed here only
  // because the expected error text prints the y that was computed.
  mpz_class root = *sqrtMod(mpz_class((noPoint * noPoint * noPoint + 7) % c.P), c.P);
  std::string rOffCurve = raw.substr(0, 1) + bitelliptic::paddedBytes(noPoint, 32) + raw.substr(33);
  rOffCurve[0] = 31;  // recid 0: even y
  // P is odd, so root and P - root have opposite parity and exactly one of them is the even y that
  // recid 0 asks for.
  mpz_class rootEven = (root % 2 == 0) ? root : c.P - root;

  std::string rTooBig = raw;
  rTooBig[0] = 33;  // recid 2: x = r + N, which exceeds P for any r of this size
  mpz_class rValue = bitelliptic::intFromBytes(raw.substr(1, 32));

  // s has to lie in 1..N-1. The values 0 and N just miss that range at either end, and both get
  // past recovery to be refused by the verification that follows it.
  std::string sZero = raw.substr(0, 33) + std::string(32, '\0');
  std::string sIsN = raw.substr(0, 33) + bitelliptic::paddedBytes(c.N, 32);

  struct Case {
    const char* name;
    std::string address;
    std::string signature;  // raw bytes
    std::string message;
  } cases[] = {
      {"64 bytes", key->GetAddress(), raw.substr(0, 64), "Bad signature length 64 (should be 65 bytes)"},
      {"66 bytes and bad address", "xyz", raw + "x", "Bad signature length 66 (should be 65 bytes)"},
      {"empty", key->GetAddress(), "", "Bad signature length 0 (should be 65 bytes)"},
      {"bad address before curve work", "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMJ", sZero,
       "Checksum test failed for bitcoin address: \"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMJ\""},
      {"empty address", "", raw, "Invalid base58-encoded bitcoin address: \"\""},
      {"x >= P", key->GetAddress(), rTooBig,
       "Error recovering public key from signature: " + mpz_class(rValue + c.N).get_str() + " >= " + c.P.get_str()},
      {"R not on curve", key->GetAddress(), rOffCurve,
       "Error recovering public key from signature: Point " + noPoint.get_str() + ", " + rootEven.get_str() +
           " not on curve"},
      {"s = 0", key->GetAddress(), sZero, "Invalid signature"},
      {"s = N", key->GetAddress(), sIsN, "Invalid signature"},
      {"other key", randomKey(true)->GetAddress(), raw, "Signature doesn't match document \"doc\""},
  };
  for (const auto& tc : cases) {
    // Raw bytes are passed, not Base64, so that wrong lengths and single altered fields reach the
    // checks directly.
    auto r = VerifySignature("doc", tc.address, tc.signature);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.message) << tc.name;
  }
}

TEST(VerifySignature, Base64Errors) {
  auto key = randomKey(true);
  auto sig = *key->SignMessage("doc");
  // The offsets count from 0. In "AB==" the two characters carry 12 bits for one byte, so the low
  // four bits of B (000001) must be zero and are not: offset 2. In "ABC=" the low two bits of C
  // (000010) are the spare ones: offset 3. The 87-character text lacks its final '=', so decoding
  // fails where the input ends.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {sig.substr(0, 10) + "!" + sig.substr(11), "illegal base64 data at input byte 10"},
      {sig.substr(0, 87), "illegal base64 data at input byte 87"},
      // The first byte that cannot stand: data after the padding, padding
      // after a character whose unused bits are set.
      {"AA=A", "illegal base64 data at input byte 3"},
      {"AB==", "illegal base64 data at input byte 2"},
      {"ABC=", "illegal base64 data at input byte 3"},
      {sig.substr(0, 84) + "AA==AAAA", "illegal base64 data at input byte 88"},
      // 64 bytes of valid Base64.
      {base::base64Encode(std::string(64, 'a')), "Bad signature length 64 (should be 65 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = VerifySignatureBase64("doc", key->GetAddress(), c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The untouched text still verifies, so the refusals above come from the edits.
  EXPECT_TRUE(VerifySignatureBase64("doc", key->GetAddress(), sig));
}

// A signature made on the curve arithmetic with a chosen nonce k and s; the
// header is R's recid (+4), the address that of the key it recovers.
struct Crafted {
  std::string raw;
  std::string address;
};

// Builds a signature without a private key: for a chosen nonce and any usable s, recovery computes
// the key Q = (s·R - e·G) / r that fits, and the address follows from Q. k must not be a multiple
// of N, or R would not be a finite point.
Crafted craft(std::string_view message, const mpz_class& k, const mpz_class& s) {
  const auto& c = S256();
  std::string digest = SignatureDigest(message);
  auto rPoint = *c.ScalarBaseMult(bitelliptic::minimalBytes(k));
  mpz_class r = rPoint.X % c.N;
  // Bit 0 records an odd y. Bit 1 records that x was N or more, which the reduction to r has lost
  // and recovery must add back.
  unsigned recid = (rPoint.Y % 2 == 0 ? 0 : 1) | (rPoint.X >= c.N ? 2 : 0);
  auto q = RecoverPubKeyFromSignature(r, s, digest, c, recid);
  // The function returns a value, so the ASSERT macros, which return nothing, cannot be used; an
  // exception ends the calling test instead.
  if (!q) throw std::runtime_error(q.error().message());
  std::string raw = std::string(1, static_cast<char>(31 + recid)) + bitelliptic::paddedBytes(r, 32) +
                    bitelliptic::paddedBytes(s, 32);
  return {raw, PublicKeyToBitcoinAddress(0, *EncodePublicKey(q->X, q->Y, true))};
}

// The libsecp256k1 path against the curve-arithmetic reference: the same
// decision and the same text for valid signatures and for each kind of refusal.
TEST(VerifySignature, SameDecisionsAndTextsAsTheReference) {
  const auto& c = S256();
  const std::string doc = "doc";
  const mpz_class e = intFromDigest(SignatureDigest(doc));
  auto key = randomKey(true);
  std::string raw = decodeB64(*key->SignMessage(doc));
  mpz_class s = bitelliptic::intFromBytes(raw.substr(33));
  // These helpers each replace one field of the valid signature (header at 0, r at 1..32, s at
  // 33..64) and keep the rest, so a case differs from the accepted one in that field alone.
  auto withR = [&](const mpz_class& r) { return raw.substr(0, 1) + bitelliptic::paddedBytes(r, 32) + raw.substr(33); };
  auto withS = [&](const mpz_class& v) { return raw.substr(0, 33) + bitelliptic::paddedBytes(v, 32); };
  auto withHeader = [&](int h) { return std::string(1, static_cast<char>(h)) + raw.substr(1); };
  // The largest number that 32 bytes can hold, above both N and P.
  const mpz_class max256 = (mpz_class(1) << 256) - 1;

  // High s: N − s with the other parity is the same signature.
  std::string highS = withS(c.N - s);
  const int recid = raw[0] - 31;
  // Negating s corresponds to negating the nonce point: x and hence r stay, y becomes P - y. The
  // parity flips, so bit 0 of the recid has to flip with it for the same key to be recovered.
  highS[0] = static_cast<char>(31 + (recid ^ 1));
  // A nonce point whose x lies in [N, P): recid 2 or 3 with r = x − N.
  mpz_class bigX = c.N + 1;
  while (legendre(mpz_class((bigX * bigX * bigX + 7) % c.P), c.P) != 1) ++bigX;
  auto bigRr = uncompressPoint(bigX, c, true);
  ASSERT_TRUE(bigRr) << bigRr.error().message();
  auto bigR = *bigRr;
  // k with k·G = bigR is unknown, so the recid-2 signature is laid out by hand.
  mpz_class r2 = bigX - c.N, s2 = 0x1234567;
  // Recid 2 stands for x = r + N with an even y, which is bigR again. Any nonzero s below N would
  // serve, since the key is computed to fit it.
  auto q2r = RecoverPubKeyFromSignature(r2, s2, SignatureDigest(doc), c, 2);
  ASSERT_TRUE(q2r) << q2r.error().message();
  auto q2 = *q2r;
  Crafted recid2{std::string(1, 33) + bitelliptic::paddedBytes(r2, 32) + bitelliptic::paddedBytes(s2, 32),
                 PublicKeyToBitcoinAddress(0, *EncodePublicKey(q2.X, q2.Y, true))};
  ASSERT_EQ(bigR.X, bigX);
  // s = 2e/k makes u1·G = u2·Q: the reference's verification has no doubling
  // case and refuses it, although the key is recovered.
  mpz_class k = 0xC0FFEE, kInv, sDegenerate;
  // N is prime and k is a nonzero number below it, so the inverse exists and the return value need
  // not be checked.
  mpz_invert(kInv.get_mpz_t(), k.get_mpz_t(), c.N.get_mpz_t());
  // Verification forms u1 = e/s and u2 = r/s. With s = 2e/k, u1 is k/2; as u1·G + u2·Q must give R
  // = k·G, u2·Q is (k/2)·G as well, and the final addition gets two equal points. Recovery
  // subtracts e·G from s·R = 2e·G, two different points, and works normally.
  sDegenerate = (2 * e * kInv) % c.N;
  Crafted degenerate = craft(doc, k, sDegenerate);
  // Raising s by 1 makes the two points differ again; this accepted neighbour shows that the
  // refusal belongs to that one value.
  Crafted ordinary = craft(doc, k, sDegenerate + 1);
  // The same address bytes in a non-canonical text: "<p>z" written as
  // "<p+1>0", where '0' (outside the alphabet) counts as digit −1.
  const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // The address must end in 'z', the alphabet's last digit, worth 57, after a character that still
  // has a successor, so the one before it must not be 'z'. About one key in 59 qualifies, hence
  // the loop.
  KeyPairPtr zKey;
  while (!zKey || zKey->GetAddress().back() != 'z' || zKey->GetAddress().end()[-2] == 'z') zKey = randomKey(true);
  std::string zRaw = decodeB64(*zKey->SignMessage(doc));
  std::string odd = zKey->GetAddress();
  // With p the value of this digit, the rewritten pair is worth 58·(p + 1) - 1 = 58·p + 57, the
  // value of the original pair ending in 'z'. The decoded bytes and the checksum therefore stay
  // the same.
  odd.end()[-2] = alphabet[alphabet.find(odd.end()[-2]) + 1];
  odd.back() = '0';
  // The odd text has to decode, or its case below would be refused as a bad address and would not
  // show that the address text itself is compared.
  ASSERT_TRUE(DecodeBitcoinAddress(odd));

  // `accepted` is the expected decision, checked in addition to the agreement of the two paths.
  // For the wrapping headers take recid 0: 279 mod 256 = 23, and 23 - 27 = -4 is 252 modulo 256,
  // above 3 with low bits 0. Header 26 wraps to 255, which is recid 3.
  struct Case {
    const char* name;
    std::string address;
    std::string signature;
    bool accepted;
  } cases[] = {
      {"own", key->GetAddress(), raw, true},
      {"uncompressed header", key->GetAddress(), withHeader(raw[0] - 4), false},
      {"high s", key->GetAddress(), highS, true},
      {"recid 2", recid2.address, recid2.raw, true},
      {"recid 2 uncompressed", recid2.address, withHeader(29).replace(1, 64, recid2.raw.substr(1)), false},
      {"recid 3 for recid 2", recid2.address, std::string(1, 34) + recid2.raw.substr(1), false},
      {"recid 2, r + N >= P", key->GetAddress(), withHeader(33), false},
      {"recid 3, r + N >= P", key->GetAddress(), withHeader(34), false},
      {"header 35 as 31", key->GetAddress(), withHeader(raw[0] + 4), true},
      // (h − 27) mod 256 above 3 is compressed, with recid its low two bits.
      {"header wrapping to this recid", key->GetAddress(), withHeader((27 + 252 + recid) % 256), true},
      {"header wrapping to the other parity", key->GetAddress(), withHeader((27 + 252 + (recid ^ 1)) % 256), false},
      {"header 26", key->GetAddress(), withHeader(26), false},
      {"r = 0", key->GetAddress(), withR(0), false},
      {"r = N", key->GetAddress(), withR(c.N), false},
      {"r = N - 1", key->GetAddress(), withR(c.N - 1), false},
      {"r = P", key->GetAddress(), withR(c.P), false},
      {"r = 2^256 - 1", key->GetAddress(), withR(max256), false},
      {"s = 0", key->GetAddress(), withS(0), false},
      {"s = N", key->GetAddress(), withS(c.N), false},
      {"s = N + s", key->GetAddress(), withS(c.N + s), false},
      {"s = 2^256 - 1", key->GetAddress(), withS(max256), false},
      {"u1·G = u2·Q", degenerate.address, degenerate.raw, false},
      {"next to u1·G = u2·Q", ordinary.address, ordinary.raw, true},
      {"other key", randomKey(true)->GetAddress(), raw, false},
      {"address version 5", PublicKeyToBitcoinAddress(5, key->PublicKeyBytes()), raw, true},
      {"non-canonical address text", odd, zRaw, false},
      {"canonical address text", zKey->GetAddress(), zRaw, true},
      {"bad address", "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMJ", raw, false},
      {"64 bytes", key->GetAddress(), raw.substr(0, 64), false},
      {"all zero", key->GetAddress(), std::string(65, '\0'), false},
  };
  // r values whose x³ + 7 is no square, next to ones that are.
  std::vector<Case> more(std::begin(cases), std::end(cases));
  for (long r = 1; r <= 8; ++r) more.push_back({"small r", key->GetAddress(), withR(r), false});
  for (const auto& p : publishedSignatures()) {
    // These signatures are checked against "doc" and not their own texts, so both paths have to
    // refuse them; the flag given here is not read.
    more.push_back({"published", p.address, decodeB64(p.signature), true});
  }
  for (const auto& tc : more) {
    auto fast = VerifySignature(doc, tc.address, tc.signature);
    auto ref = ReferenceVerifySignature(doc, tc.address, tc.signature);
    // The message is built only when the decisions differ, when exactly one result holds an error;
    // the conditional picks that one.
    ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(ref)) << tc.name << ": " << (fast ? ref : fast).error().message();
    if (!fast) {
      EXPECT_EQ(fast.error().message(), ref.error().message()) << tc.name;
    }
    // The views compare characters; comparing the const char* names directly would compare
    // pointers. The two groups left out are tested for agreement only.
    if (std::string_view(tc.name) != "small r" && std::string_view(tc.name) != "published") {
      EXPECT_EQ(static_cast<bool>(fast), tc.accepted) << tc.name;
    }
  }
  // The degenerate signature is refused by the second verification alone.
  auto d = ReferenceVerifySignature(doc, degenerate.address, degenerate.raw);
  ASSERT_FALSE(d);
  // This text lacks the "Error recovering public key" prefix, which shows that recovery succeeded
  // and the full verification refused.
  EXPECT_EQ(d.error().message(), "Invalid signature");
}

// Signatures of the libsecp256k1 signer verify under the reference, have a
// low s and the header of the key's form; key pairs carry the reference's point.
TEST(SignMessage, VerifiesUnderTheReference) {
  for (bool compressed : {true, false}) {
    for (int i = 0; i < 4; ++i) {
      auto key = randomKey(compressed);
      // Recomputes the public point from the private scalar on the plain curve arithmetic and
      // compares it with the point stored in the key pair. Signing relies on that match to find
      // the recid.
      auto own = bitecdsa::GenerateFromPrivateKey(key->ECDSAKey().D, S256());
      ASSERT_TRUE(own);
      EXPECT_EQ(own->Public.X, key->ECDSAKey().Public.X);
      EXPECT_EQ(own->Public.Y, key->ECDSAKey().Public.Y);
      std::string message = "statement " + std::to_string(i);
      auto sig = key->SignMessage(message);
      ASSERT_TRUE(sig);
      EXPECT_TRUE(ReferenceVerifySignature(message, key->GetAddress(), decodeB64(*sig))) << *sig;
      std::string raw = decodeB64(*sig);
      // N is odd, so N / 2 rounds down to (N - 1) / 2, the largest low s. Of s and N - s exactly
      // one passes.
      EXPECT_LE(bitelliptic::intFromBytes(raw.substr(33)), S256().N / 2);
      int header = static_cast<unsigned char>(raw[0]);
      EXPECT_EQ(header >= 31, compressed) << header;
      // The free function with a consistent key takes the same path.
      auto free = SignMessage(message, key->ECDSAKey(), compressed, base::cryptoRand());
      ASSERT_TRUE(free);
      EXPECT_TRUE(ReferenceVerifySignature(message, key->GetAddress(), decodeB64(*free)));
    }
  }
}

TEST(Recovery, RecoversTheSignerForItsRecid) {
  auto key = randomKey(false);
  std::string digest = SignatureDigest("recover me");
  auto rs = bitecdsa::Sign(base::cryptoRand(), key->ECDSAKey(), digest);
  ASSERT_TRUE(rs);
  int matches = 0;
  // Recids 2 and 3 are left out because they need r below P - N, which a random r practically
  // never is. Recids 0 and 1 stand for R and -R.
  for (unsigned recid = 0; recid < 2; ++recid) {
    auto q = RecoverPubKeyFromSignature(rs->first, rs->second, digest, S256(), recid);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_TRUE(S256().IsOnCurve(q->X, q->Y));
    // Either candidate verifies; exactly one is the signer.
    EXPECT_TRUE(bitecdsa::Verify(bitecdsa::PublicKey{&S256(), q->X, q->Y}, digest, rs->first, rs->second));
    if (q->X == key->ECDSAKey().Public.X && q->Y == key->ECDSAKey().Public.Y) ++matches;
  }
  // The two candidate keys differ, so a valid signature alone does not name its signer; the recid
  // has to be stored with it.
  EXPECT_EQ(matches, 1);
  auto bad = RecoverPubKeyFromSignature(rs->first, rs->second, digest, S256(), 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Illegal recid 4 - must be in 0..3");
  // r = 0 has no inverse modulo N, so no key can be computed. Only the failure is asserted, not
  // which check reports it.
  auto zero = RecoverPubKeyFromSignature(0, rs->second, digest, S256(), 0);
  EXPECT_FALSE(zero);
}

TEST(Recovery, UncompressPoint) {
  const auto& c = S256();
  // The next two expectations rest on this: the even root is Gy itself and the odd one is P - Gy.
  ASSERT_EQ(c.Gy % 2, 0);
  EXPECT_EQ(uncompressPoint(c.Gx, c, true)->Y, c.Gy);
  EXPECT_EQ(uncompressPoint(c.Gx, c, false)->Y, c.P - c.Gy);
  // 2·G serves as a second point, whose parity is read from the result and not assumed.
  auto two = c.ScalarBaseMult("\x02");
  bool even = two->Y % 2 == 0;
  EXPECT_EQ(uncompressPoint(two->X, c, even)->Y, two->Y);
}

TEST(SquareRoots, Legendre) {
  struct Case {
    long a, p;
    int want;
  } cases[] = {{0, 7, 0}, {0, 41, 0}, {1, 7, 1}, {2, 7, 1}, {3, 7, -1}, {4, 41, 1}, {3, 41, -1}, {41, 41, 0}};
  // Modulo 7 the squares are 1, 2 and 4 (3·3 = 9 ≡ 2), so 2 gives 1 and 3 gives -1. The pair 41,
  // 41 shows that a need not be reduced: a multiple of p gives 0.
  for (const auto& tc : cases) EXPECT_EQ(legendre(tc.a, tc.p), tc.want) << tc.a << " mod " << tc.p;
}

TEST(SquareRoots, AllResiduesOfSmallPrimes) {
  // 7, 11, 23 take the p ≡ 3 (mod 4) path; 41, 73, 97, 113, 337 need Tonelli–Shanks.
  for (long p : {7L, 11L, 23L, 41L, 73L, 97L, 113L, 337L}) {
    for (long a = 0; a < p; ++a) {
      // Non-residues have no root to check and, depending on the prime, give an error or an
      // unchecked value. a = 0 has symbol 0, so it is kept.
      if (legendre(a, p) == -1) continue;
      auto r = sqrtMod(a, p);
      ASSERT_TRUE(r) << a << " mod " << p << ": " << r.error().message();
      // Squaring the result accepts either root, r or p - r; which one is returned is left open.
      EXPECT_EQ(mpz_class(*r * *r % p), a) << a << " mod " << p;
    }
  }
  // Roots on the secp256k1 field.
  const auto& c = S256();
  mpz_class y2 = (c.Gy * c.Gy) % c.P;
  auto r = sqrtMod(y2, c.P);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r == c.Gy || *r == c.P - c.Gy);
}

TEST(SquareRoots, NonResiduesAndUnsupportedPrimes) {
  auto notSquare = sqrtMod(3, 41);  // 41 − 1 = 5·2³
  ASSERT_FALSE(notSquare);
  // i has reached 3, the exponent of 2 in 40 = 5·2³. For a square the search would have ended at a
  // smaller i.
  EXPECT_EQ(notSquare.error().message(), "Not a square: t=1 i=3");
  // p ≡ 3 (mod 4): the result is not checked.
  auto unchecked = sqrtMod(3, 7);
  ASSERT_TRUE(unchecked);
  // The formula gives 3^((7+1)/4) = 9 ≡ 2, and 2·2 = 4, which is -3 modulo 7 and not 3. Callers
  // that may pass a non-residue have to check the result themselves, for instance by testing the
  // point against the curve.
  EXPECT_NE(*unchecked * *unchecked % 7, 3);

  struct Case {
    long p;
    const char* fault;
  } faults[] = {
      {13, "Not general case, e"},              // 13 − 1 = 3·2²
      {17, "Special case not handled"},         // 17 − 1 = 2⁴, so q = 1
      {53881, "No nonquadratic residual found"}, // 2..21 are all residues
  };
  // 4 is a square modulo every prime here, so the outcome depends on the prime alone. These cases
  // throw instead of returning an error, hence the try block; ADD_FAILURE catches a call that
  // returns normally.
  for (const auto& f : faults) {
    try {
      (void)sqrtMod(4, f.p);
      ADD_FAILURE() << "no fault for " << f.p;
    } catch (const base::Fault& e) {
      EXPECT_STREQ(e.what(), f.fault);
    }
  }
}

}  // namespace
}  // namespace fenwox::common::bitcoin
