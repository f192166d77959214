#include "base58/base58.h"

#include <random>

#include <gmpxx.h>
#include <gtest/gtest.h>

#include "base/hex.h"

namespace fenwox::base58 {
namespace {

std::string fromHex(std::string_view hex) {
  auto out = base::hexDecode(hex);
  EXPECT_TRUE(out) << hex;
  return out.value_or("");
}

// Known pairs, including the vectors commonly used for Bitcoin's Base58.
TEST(Base58, Vectors) {
  struct Case {
    std::string hex;
    std::string text;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"000001", "112"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"616263", "ZiCa"},
      {"39", "z"},
      {"3a", "21"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& c : cases) {
    std::string bytes = fromHex(c.hex);
    EXPECT_EQ(EncodeBase58(bytes), c.text) << c.hex;
    EXPECT_EQ(base::hexEncode(DecodeBase58(c.text)), c.hex) << c.text;
  }
}

// Random byte strings with and without leading zero bytes survive the round trip.
TEST(Base58, RoundTripRandom) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::string bytes(rng() % 64, '\0');
    size_t zeros = bytes.empty() ? 0 : rng() % (bytes.size() + 1);
    for (size_t j = zeros; j < bytes.size(); ++j) bytes[j] = static_cast<char>(rng());
    std::string text = EncodeBase58(bytes);
    for (char c : text) ASSERT_NE(Alphabet.find(c), std::string_view::npos);
    ASSERT_EQ(DecodeBase58(text), bytes) << base::hexEncode(bytes);
  }
}

// Characters outside the alphabet do not fail decoding; they count as digit
// -1, so the value differs from the text without them.
TEST(Base58, InvalidCharactersCountAsMinusOne) {
  // "2" is 1, "0" is invalid (-1): 1·58 - 1 = 57.
  EXPECT_EQ(base::hexEncode(DecodeBase58("20")), "39");
  // "1" leading gives a zero byte, then "l" (invalid) alone is -1: |−1| = 1.
  EXPECT_EQ(base::hexEncode(DecodeBase58("1l")), "0001");
  // Trailing line feed: v·58 - 1.
  std::string withNewline = DecodeBase58("ZiCa\n");
  EXPECT_NE(withNewline, DecodeBase58("ZiCa"));
  mpz_class expected = mpz_class("616263", 16) * 58 - 1;
  EXPECT_EQ(base::hexEncode(withNewline), expected.get_str(16));
  // Only ones: only zero bytes.
  EXPECT_EQ(DecodeBase58("111"), std::string(3, '\0'));
}

}  // namespace
}  // namespace fenwox::base58
