/*
 * Checks that a key pair's secret, address, WIF text and signatures agree with one another and
 * with fixed values. Key pairs are built from raw secrets and from WIF texts, turned back into
 * WIF, and compared with what the address and signature functions compute on their own. The last
 * tests cover a non-zero address version and the exact borders of the valid secret range.
 */
#include "common/bitcoin/keypair.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "common/bitcoin/address.h"
#include "common/bitcoin/signature.h"

namespace fenwox::common::bitcoin {
namespace {

// Bad hex marks the test as failed but returns an empty string, which the key factories then
// reject by its length.
std::string fromHex(std::string_view hex) {
  auto out = base::hexDecode(hex);
  EXPECT_TRUE(out) << hex;
  return out.value_or("");
}

// Each secret appears with both compression settings, because the flag alone changes the address
// and the WIF text.
TEST(KeyPair, FromFixedSecrets) {
  struct Case {
    std::string secretHex;
    bool compressed;
    std::string address;
    std::string wif;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001", false, "1EHNa6Q4Jz2uvNExL497mE43ikXhwF6kZm",
       "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf"},
      {"0000000000000000000000000000000000000000000000000000000000000001", true, "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH",
       "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"},
      {"18e14a7b6a307f426a94f8114701e7c8e774e7f9a47e2c2035db29a206321725", true, "1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs",
       ""},
      {"18e14a7b6a307f426a94f8114701e7c8e774e7f9a47e2c2035db29a206321725", false, "16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM",
       ""},
  };
  for (const auto& c : cases) {
    auto kp = KeyPair::FromPrivateKeyRaw(fromHex(c.secretHex), c.compressed, 0);
    ASSERT_TRUE(kp) << kp.error().message();
    EXPECT_EQ((*kp)->GetAddress(), c.address);
    EXPECT_EQ((*kp)->Compressed(), c.compressed);
    EXPECT_EQ((*kp)->AddrVersion(), 0);
    EXPECT_EQ((*kp)->PublicKeyBytes().size(), c.compressed ? 33u : 65u);
    // Derives the address afresh from the exposed public key, which shows that PublicKeyBytes uses
    // the same form as the stored address.
    EXPECT_EQ(PublicKeyToBitcoinAddress(0, (*kp)->PublicKeyBytes()), c.address);
    auto wif = (*kp)->GetPrivateKeyWIF();
    ASSERT_TRUE(wif);
    // An empty wif means that the table gives no expected text; the round trip below still runs
    // for that case.
    if (!c.wif.empty()) {
      EXPECT_EQ(*wif, c.wif);
    }
    // WIF carries the secret and the compression flag but no address version, so the version has
    // to be passed again.
    auto back = KeyPair::FromPrivateKeyWIF(*wif, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->GetAddress(), c.address);
    EXPECT_EQ((*back)->Compressed(), c.compressed);
  }
}

// WIF texts published with signatures by common wallets give their addresses.
TEST(KeyPair, FromPublishedWIF) {
  struct Case {
    std::string wif;
    std::string address;
  } cases[] = {
      {"L5QrCGq1XJY3s5kYGH512pP4dcBmEY2sUYZ2NnKi7jt9H8UXRKta", "15mgozmrZ7j6ZTpKQQ26MhR3q1wQ296oEb"},
      {"L1TnU2zbNaAqMoVh65Cyvmcjzbrj41Gs9iTLcWbpJCMynXuap6UN", "15hETetDmcXm1mM4sEf7U2KXC9hDHFMSzz"},
      {"5Hxn5C4SQuiV6e62A1MtZmbSeQyrLFhu5uYks62pU5VBUygK2KD", "1GPHVTY8UD9my6jyP4tb2TYJwUbDetyNC6"},
  };
  for (const auto& c : cases) {
    auto kp = KeyPair::FromPrivateKeyWIF(c.wif, 0);
    ASSERT_TRUE(kp) << kp.error().message();
    EXPECT_EQ((*kp)->GetAddress(), c.address);
    // Getting the identical text back proves that the compression flag was read from the WIF and
    // kept.
    EXPECT_EQ(*(*kp)->GetPrivateKeyWIF(), c.wif);
    auto sig = (*kp)->SignMessage("a document for " + c.address);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(VerifySignatureBase64("a document for " + c.address, c.address, *sig));
  }
}

TEST(KeyPair, AddressVersion) {
  // The secret is the number 5, padded in front to 32 big-endian bytes.
  auto kp = KeyPair::FromPrivateKeyRaw(std::string(31, '\0') + "\x05", true, 111);
  ASSERT_TRUE(kp);
  EXPECT_EQ((*kp)->AddrVersion(), 111);
  auto decoded = DecodeBitcoinAddress((*kp)->GetAddress());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Version, 111);
  // Verification takes the version from the address it is given.
  auto sig = (*kp)->SignMessage("testnet");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifySignatureBase64("testnet", (*kp)->GetAddress(), *sig));
}

// Valid secrets are 1 to N - 1. The cases take 0, N, N + 1 and the largest 32-byte number; the
// wrong lengths use bytes of 01, so that only the length can be at fault.
TEST(KeyPair, RejectsBadSecrets) {
  const auto& n = bitelliptic::S256().N;
  const std::string outOfRange = "Invalid private key: not in the range 1 to the curve order - 1";
  struct Case {
    std::string key;
    std::string message;
  } cases[] = {
      {std::string(32, '\0'), outOfRange},
      {bitelliptic::paddedBytes(n, 32), outOfRange},
      {bitelliptic::paddedBytes(n + 1, 32), outOfRange},
      {std::string(32, '\xff'), outOfRange},
      {std::string(31, '\x01'), "Invalid key length: 31 (extpected 32)"},
      {std::string(33, '\x01'), "Invalid key length: 33 (extpected 32)"},
  };
  for (const auto& c : cases) {
    auto kp = KeyPair::FromPrivateKeyRaw(c.key, true, 0);
    ASSERT_FALSE(kp) << base::hexEncode(c.key);
    EXPECT_EQ(kp.error().message(), c.message);
  }
  // N - 1 is the largest valid secret; together with the rejected N it pins down the upper border.
  EXPECT_TRUE(KeyPair::FromPrivateKeyRaw(bitelliptic::paddedBytes(n - 1, 32), true, 0));
  // Decoding errors of a WIF text pass through unchanged.
  auto bad = KeyPair::FromPrivateKeyWIF("", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid Wallet Import Format data: \"\"");
}

}  // namespace
}  // namespace fenwox::common::bitcoin
