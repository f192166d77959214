// Digests, the variable-length integer, public keys, addresses and WIF.
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/hex.h"
#include "base58/base58.h"
#include "bitelliptic/bitcurve.h"
#include "common/bitcoin/address.h"
#include "common/bitcoin/digest.h"
#include "common/bitcoin/varint.h"
#include "common/bitcoin/wif.h"

namespace fenwox::common::bitcoin {
namespace {

// Malformed hex is recorded as a non-fatal failure and yields an empty string, so the calling test
// goes on and also fails its own comparison.
std::string fromHex(std::string_view hex) {
  auto out = base::hexDecode(hex);
  EXPECT_TRUE(out) << hex;
  return out.value_or("");
}

TEST(Digests, KnownValues) {
  EXPECT_EQ(base::hexEncode(Digest256("")), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  EXPECT_EQ(base::hexEncode(Digest256("hello")), "9595c9df90075148eb06860365df33584b75bff782a510c6cd4883a419833d50");
  EXPECT_EQ(base::hexEncode(Digest160("")), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
  // The public-key hash of the well-known example key.
  EXPECT_EQ(base::hexEncode(Digest160(fromHex("0250863ad64a87ae8a2fe83c1af1a8403cb53f53e486d8511dad8a04887e5b2352"))),
            "f54a5851e9372b87810a8e60cdd2e7cfd80b6e31");
}

// The cases sit on both sides of each change of form: one byte up to 252, then a marker byte fd,
// fe or ff followed by two, four or eight bytes. The longer forms are little-endian: 70000 is
// 0x00011170 and gives fe 70 11 01 00. In the fd form, 300 gives the low byte 2c and then 300 >> 1
// = 150 = 96; 1024 gives 00 00, since 512 also has a low byte of 0. Message signatures hash this
// prefix, so changing any form changes which signatures verify.
TEST(VarUInt64Encode, AllForms) {
  struct Case {
    uint64_t n;
    std::string hex;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {252, "fc"},
      // The three-byte form's second length byte is n >> 1.
      {253, "fdfd7e"},
      {300, "fd2c96"},
      {1024, "fd0000"},
      {65535, "fdffff"},
      {65536, "fe00000100"},
      {70000, "fe70110100"},
      {0xFFFFFFFFull, "feffffffff"},
      {0x100000000ull, "ff0000000001000000"},
      {0xFFFFFFFFFFFFFFFFull, "ffffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::hexEncode(VarUInt64Encode(c.n)), c.hex) << c.n;
}

// Checks the prefix byte and the fixed width of both serialised forms. The coordinates are not
// tested for being on the curve, which lets the small made-up points below through.
TEST(PublicKeys, EncodeCompressedAndUncompressed) {
  const auto& curve = bitelliptic::S256();
  auto compressed = EncodePublicKey(curve.Gx, curve.Gy, true);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(base::hexEncode(*compressed), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  // P - Gy is the y of the negated generator. P is odd, so the two y values differ in parity, and
  // the prefix changes from 02 to 03.
  auto odd = EncodePublicKey(curve.Gx, curve.P - curve.Gy, true);
  EXPECT_EQ((*odd)[0], '\x03');
  auto full = EncodePublicKey(curve.Gx, curve.Gy, false);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, curve.Marshal(curve.Gx, curve.Gy));
  // Small coordinates are padded to 32 bytes.
  EXPECT_EQ(EncodePublicKey(1, 2, false)->size(), 65u);
  // 3 is odd, hence the prefix 03; x = 1 then takes 31 zero bytes and one 01, which makes 33 bytes
  // in all.
  EXPECT_EQ(*EncodePublicKey(1, 3, true), std::string("\x03").append(31, '\0').append("\x01"));

  // 2^256 is the smallest number that needs 33 bytes, one more than a coordinate may take.
  mpz_class tooBig = mpz_class(1) << 256;
  EXPECT_EQ(EncodePublicKey(tooBig, 1, true).error().message(), "Value of x has > 32 bytes");
  EXPECT_EQ(EncodePublicKey(1, tooBig, false).error().message(), "Value of y has > 32 bytes");
}

// Goes from public key to address and back. Decoding must return the version and the 20-byte key
// hash that went in, so the two directions are checked against each other as well as against fixed
// texts.
TEST(Addresses, FromKnownPublicKeys) {
  struct Case {
    std::string pubHex;
    uint8_t version;
    std::string address;
  } cases[] = {
      // The public key of the secret 1, uncompressed and compressed.
      {"0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
       "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8",
       0, "1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm"},
      {"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798", 0, "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"},
      {"0250863ad64a87ae8a2fe83c1af1a8403cb53f53e486d8511dad8a04887e5b2352", 0, "1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs"},
  };
  for (const auto& c : cases) {
    std::string address = PublicKeyToBitcoinAddress(c.version, fromHex(c.pubHex));
    EXPECT_EQ(address, c.address);
    auto decoded = DecodeBitcoinAddress(address);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->Version, c.version);
    // The address holds only a hash of the key. The serialised form is what is hashed, so the
    // compressed and uncompressed forms of one key have different addresses.
    EXPECT_EQ(decoded->Hash, Digest160(fromHex(c.pubHex)));
  }
  // Another version byte gives another address that decodes to it.
  std::string testnet = PublicKeyToBitcoinAddress(111, fromHex(cases[1].pubHex));
  // The version is the leading byte of the encoded number, so it decides the first character of
  // the text; with 111 that is m or n, depending on the hash.
  EXPECT_TRUE(testnet[0] == 'm' || testnet[0] == 'n') << testnet;
  EXPECT_EQ(DecodeBitcoinAddress(testnet)->Version, 111);
}

// The size is tested before the checksum: an address must decode to 25 bytes, which are 1 version
// byte, 20 hash bytes and 4 checksum bytes.
TEST(Addresses, DecodeErrors) {
  std::string good = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH";
  std::string badChecksum = good;
  // H and J are neighbours in the Base58 alphabet, which has no I. The encoded number grows by
  // just one, so the text still has the right size and gets as far as the checksum.
  badChecksum.back() = 'J';
  // One byte more than the 25 of a real address, to be encoded again below. The leading zero byte
  // survives the round trip as the character 1.
  std::string raw26 = base58::DecodeBase58(good) + "x";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Invalid base58-encoded bitcoin address: \"\""},
      {"1", "Wrong size for bitcoin address: 1 bytes"},
      {base58::EncodeBase58(raw26), "Wrong size for bitcoin address: 26 bytes"},
      {good.substr(0, 20), "Wrong size for bitcoin address: 15 bytes"},
      {badChecksum, "Checksum test failed for bitcoin address: \"" + badChecksum + "\""},
      {good + "\n", "Wrong size for bitcoin address: 26 bytes"},
  };
  for (const auto& c : cases) {
    auto r = DecodeBitcoinAddress(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A checksum failure still reports what was decoded.
  DecodedAddress partial;
  ASSERT_FALSE(DecodeBitcoinAddress(badChecksum, &partial));
  EXPECT_EQ(partial.Version, 0);
  EXPECT_EQ(partial.Hash.size(), 20u);
  // The text is quoted with escapes, so control characters stay visible.
  auto quoted = DecodeBitcoinAddress("1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAM\t");
  // The tab replaces the last character instead of being appended. The text keeps its 34
  // characters and fails on the checksum, not on the size as the text with an added newline does.
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message(), "Checksum test failed for bitcoin address: \"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAM\\t\"");
}

TEST(WIF, KnownPrivateKeys) {
  struct Case {
    std::string keyHex;
    bool compressed;
    std::string wif;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001", false,
       "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf"},
      {"0000000000000000000000000000000000000000000000000000000000000001", true,
       "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"},
      {"0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d", false,
       "5HueCGU8rMjxEXxiPuD5BDku4MkFqeZyd4dZ1jvhTVqvbTLvyTJ"},
      {"0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d", true,
       "KwdMAjGmerYanjeui5SHS7JkmpZvVipYvB2LJGU1ZxJwYvP98617"},
  };
  for (const auto& c : cases) {
    auto wif = EncodePrivateKeyWIF(fromHex(c.keyHex), c.compressed);
    ASSERT_TRUE(wif);
    EXPECT_EQ(*wif, c.wif);
    // A compressed key carries a trailing 01 byte in the payload: 1 + 32 + 1 + 4 = 38 bytes make
    // 52 characters, while the 37 bytes without it make 51.
    EXPECT_EQ(wif->size(), c.compressed ? 52u : 51u);
    auto decoded = DecodePrivateKeyWIF(c.wif);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(base::hexEncode(decoded->Key), c.keyHex);
    EXPECT_EQ(decoded->Compressed, c.compressed);
  }
}

// The generic layer accepts any version and does not interpret the payload; the rules for private
// keys are added by DecodePrivateKeyWIF. Its errors quote the text in full, unlike those for
// private keys.
TEST(WIF, GenericDecoding) {
  std::string wif = EncodeWIF(7, "payload bytes of any length");
  auto d = DecodeWIF(wif);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Version, 7);
  EXPECT_EQ(d->Payload, "payload bytes of any length");

  auto withNewline = DecodeWIF(wif + "\n");
  ASSERT_FALSE(withNewline);
  EXPECT_EQ(withNewline.error().message(),
            "Checksum test failed for Wallet Import Format data: " + base::quote(wif + "\n"));
  DecodedWIF partial;
  // Swaps the last character for a different valid one, so the checksum fails. The output
  // parameter must be filled all the same.
  ASSERT_FALSE(DecodeWIF(wif.substr(0, wif.size() - 1) + (wif.back() == 'z' ? "y" : "z"), &partial));
  EXPECT_EQ(partial.Version, 7);

  // 1 version byte + 19 payload bytes + 4 checksum bytes = 24, one below the minimum; a payload of
  // 20 bytes just reaches it.
  auto tooShort = DecodeWIF(EncodeWIF(1, std::string(19, 'a')));  // 24 bytes
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message(),
            "Invalid Wallet Import Format data: " + base::quote(EncodeWIF(1, std::string(19, 'a'))));
  EXPECT_TRUE(DecodeWIF(EncodeWIF(1, std::string(20, 'a'))));  // 25 bytes
  EXPECT_EQ(DecodeWIF("").error().message(), "Invalid Wallet Import Format data: \"\"");
}

// Private-key texts never appear in error messages, not even mistyped ones:
// they would reach the log.
TEST(WIF, PrivateKeyDecodingErrors) {
  std::string key = fromHex("0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d");
  std::string wif = *EncodePrivateKeyWIF(key, true);
  // The checks run in the order checksum, version, payload length, last byte. A 34-byte payload is
  // therefore reported by its length, and only a payload of exactly 33 bytes gets its last byte
  // examined. Texts that fail to decode are described by their character count alone: 52 for the
  // key plus the newline gives 53.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Invalid Wallet Import Format data: \"\""},
      {"5Hue", "Invalid Wallet Import Format data: <secret text of 4 characters>"},
      {wif + "\n", "Checksum test failed for Wallet Import Format data: <secret text of 53 characters>"},
      {EncodeWIF(239, key), "Wrong version id 239. Expected: 128"},
      {EncodeWIF(128, key.substr(0, 31)), "Wrong payload length 31. Expected: 32 or 33"},
      {EncodeWIF(128, key + "\x01\x01"), "Wrong payload length 34. Expected: 32 or 33"},
      {EncodeWIF(128, key + "\x02"), "Invalid last byte of payload 2. Expected: 1"},
  };
  for (const auto& c : cases) {
    auto r = DecodePrivateKeyWIF(c.text);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // Guards against a message that embeds the key text, whichever check produced it.
    EXPECT_EQ(r.error().message().find(wif), std::string::npos);
  }
  EXPECT_EQ(EncodePrivateKeyWIF(key.substr(0, 31), true).error().message(), "Invalid key length: 31 (extpected 32)");
}

}  // namespace
}  // namespace fenwox::common::bitcoin
