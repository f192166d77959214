#include "client/transfer/result_cipher.h"
#include "client/transfer/result_cipher_ahead.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/hex.h"
#include "common/fenwox/values.h"
#include "testing/fixed_reader.h"

namespace fenwox::client {
namespace {

using common::fenwox::Tkey;

Tkey keyFromHex(std::string_view hex) { return *Tkey::FromHex(hex); }

std::string encryptText(const std::string& plain, const Tkey& key) {
  base::StringReader r(plain);
  base::StringWriter w;
  EXPECT_TRUE(encrypt(w, r, key));
  return w.text;
}

TEST(ResultCipherTest, KnownAnswerOfAes256OfbWithZeroVector) {
  // Computed independently with: openssl enc -aes-256-ofb -K <key> -iv 0...0
  Tkey key = keyFromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  std::string plain = "The quick brown fox jumps over the lazy dog, twice over!";
  EXPECT_EQ(base::hexEncode(encryptText(plain, key)),
            "b10093a1e5ba1fb57c6d2eb22c67c674795ca4eb4f428462fe64c4b9d7cc359b"
            "837c64e1c29c7061624288342f38f8af20d090684ed1bf77");
}

TEST(ResultCipherTest, RoundTripAcrossPieceBoundariesAndKeys) {
  std::mt19937_64 rng(7);
  std::string plain(700 * 1024 + 13, '\0');
  for (auto& c : plain) c = static_cast<char>(rng());
  Tkey k1 = keyFromHex(std::string(64, '1'));
  Tkey k2 = keyFromHex(std::string(64, '2'));
  std::string c1 = encryptText(plain, k1);
  std::string c2 = encryptText(plain, k2);
  ASSERT_EQ(c1.size(), plain.size());
  ASSERT_EQ(c2.size(), plain.size());
  EXPECT_NE(c1, plain);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(encryptText(c1, k1), plain);

  // Pieces of odd sizes give the same key stream as one pass.
  ResultCipher cipher(k1);
  std::string pieces = plain;
  size_t at = 0;
  for (size_t step = 1; at < pieces.size(); step = step * 3 + 1) {
    size_t n = std::min(step % 70000 + 1, pieces.size() - at);
    cipher.apply(std::span<char>(pieces.data() + at, n));
    at += n;
  }
  EXPECT_EQ(pieces, c1);
  EXPECT_EQ(encryptText("", k1), "");
}

class FailAfter : public base::Writer {
 public:
  base::Result<void> write(std::span<const char>) override { return base::fail(base::Error::make("sink broke")); }
};

TEST(ResultCipherTest, ReadAndWriteErrorsComeBack) {
  Tkey key = keyFromHex(std::string(64, 'a'));
  fenwox::testing::FixedReader cut("abc");
  base::StringWriter w;
  auto r = encrypt(w, cut, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "source exhausted");
  EXPECT_EQ(w.text.size(), 3u);
  base::StringReader src("data");
  FailAfter bad;
  r = encrypt(bad, src, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sink broke");
}

// The key stream computed ahead is the one applied inline, whatever the
// pieces: across the inline part's end, piece boundaries of the key stream
// task, and for results too small to start it.
TEST(ResultCipherTest, AheadGivesTheSameKeyStream) {
  std::mt19937_64 rng(11);
  Tkey key = keyFromHex(std::string(64, '3'));
  struct Case {
    size_t size;
    size_t step;  // the pieces applied, 0: growing odd sizes
    bool ahead;   // the key stream task started
  };
  const size_t inlineBytes = ResultCipherAhead::kInlineBytes;
  const size_t piece = ResultCipherAhead::kPieceBytes;
  for (const Case& c : {Case{1000, 0, false}, Case{inlineBytes, 4096, false}, Case{inlineBytes + 1, 256 * 1024, true},
                        Case{inlineBytes + 9 * piece + 5, 0, true}, Case{inlineBytes + 3 * piece, 3 * piece + 7, true}}) {
    SCOPED_TRACE(c.size);
    std::string plain(c.size, '\0');
    for (auto& ch : plain) ch = static_cast<char>(rng());
    std::string want = plain;
    ResultCipher(key).apply(want);
    std::string got = plain;
    ResultCipherAhead cipher(key);
    size_t at = 0;
    for (size_t step = 1; at < got.size(); step = step * 3 + 1) {
      size_t n = std::min(c.step ? c.step : step % 300000 + 1, got.size() - at);
      cipher.apply(std::span<char>(got.data() + at, n));
      at += n;
    }
    EXPECT_EQ(cipher.ahead(), c.ahead);
    EXPECT_TRUE(got == want);
  }
}

// A stream that ends (or fails) part way leaves the key stream task
// waiting with its pieces full: destruction stops and joins it at once.
TEST(ResultCipherTest, AheadEndsWhereverTheStreamStops) {
  Tkey key = keyFromHex(std::string(64, '4'));
  for (size_t used : {size_t{0}, size_t{ResultCipherAhead::kInlineBytes + 1},
                      size_t{ResultCipherAhead::kInlineBytes + 5 * ResultCipherAhead::kPieceBytes}}) {
    std::string data(used, 'x');
    auto cipher = std::make_unique<ResultCipherAhead>(key);
    cipher->apply(data);
    // Let the task fill every piece and wait for room.
    std::string more(ResultCipherAhead::kPieces * ResultCipherAhead::kPieceBytes, 'y');
    if (cipher->ahead()) cipher->apply(std::span<char>(more.data(), 1));
    cipher.reset();  // would hang if the task were not stopped
  }
}

}  // namespace
}  // namespace fenwox::client
