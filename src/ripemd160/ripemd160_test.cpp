/*
 * Checks the digest against known results, then against itself. The first test hashes each input
 * in one call; the second relies on that one-shot result as the reference for split writes, for
 * sums taken midway and for a reset digest.
 */
#include "ripemd160/ripemd160.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace fenwox::ripemd160 {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Vector {
  std::string input;
  std::string hex;
};

// The test vectors published with the algorithm.
std::vector<Vector> publishedVectors() {
  // The lengths matter too: the 56-byte and 62-byte inputs push the padding into a second block,
  // and a million bytes are exactly 15625 blocks, so the padding gets a block of its own.
  return {
      {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
      {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
      {repeat("1234567890", 8),
       "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
      {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
  };
}

TEST(Ripemd160, PublishedVectors) {
  for (const auto& v : publishedVectors()) {
    EXPECT_EQ(base::hexEncode(Sum160(v.input)), v.hex) << "input of " << v.input.size() << " bytes";
  }
}

// Feeding the input in pieces of any size, across block boundaries, gives
// the one-shot digest; Sum leaves the state usable and Reset starts over.
TEST(Ripemd160, StreamingMatchesOneShot) {
  std::string input;
  // The step of 7 makes the first 256 bytes all different, so misplaced or swapped bytes would
  // show.
  for (int i = 0; i < 300; ++i) input.push_back(static_cast<char>(i * 7 + 3));
  for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 300u}) {
    auto d = Digest::New();
    // substr shortens the last piece where the size does not divide 300.
    for (size_t pos = 0; pos < input.size(); pos += piece) d.Write(std::string_view(input).substr(pos, piece));
    EXPECT_EQ(d.Sum(), Sum160(input)) << "piece " << piece;
  }
  // Every length around the padding boundary.
  for (size_t len = 50; len <= 130; ++len) {
    auto d = Digest::New();
    d.Write(std::string_view(input).substr(0, len / 2));
    // The sum midway pads a copy; if it touched d, the final comparison below would fail.
    std::string mid = d.Sum("pre");
    EXPECT_EQ(mid.substr(0, 3), "pre");
    EXPECT_EQ(mid.substr(3), Sum160(std::string_view(input).substr(0, len / 2)));
    d.Write(std::string_view(input).substr(len / 2, len - len / 2));
    EXPECT_EQ(d.Sum(), Sum160(std::string_view(input).substr(0, len))) << "length " << len;
  }
  // Seven bytes are still buffered when Reset runs, so this shows that they are dropped.
  auto d = Digest::New();
  d.Write("garbage");
  d.Reset();
  d.Write("abc");
  EXPECT_EQ(base::hexEncode(d.Sum()), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  EXPECT_EQ(d.Size(), 20u);
  EXPECT_EQ(d.BlockSize(), 64u);
}

}  // namespace
}  // namespace fenwox::ripemd160
