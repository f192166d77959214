/*
 * Pins the one-shot and the streaming hasher to fixed digests, then takes the one-shot result as
 * the yardstick for reuse, peeking and concurrent calls. The known-digest test therefore has to
 * hold before a pass in the others means much.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"

namespace fenwox::base {
namespace {

std::string hex(const Sha256Digest& d) { return hexEncode(std::span<const unsigned char>(d)); }

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256(c.in)), c.want) << c.in.size();
    // The same digest from pieces of every size.
    Sha256 h;
    // Piece lengths grow 1, 3, 7, 15, so the cuts fall at 1, 4, 11, 26, 57 and 120, on both sides
    // of a 64-byte block edge. i advances by the old step before step grows, so no byte is
    // skipped.
    for (size_t i = 0, step = 1; i < c.in.size(); i += step, step = step * 2 + 1) {
      h.update(std::string_view(c.in).substr(i, step));
    }
    EXPECT_EQ(hex(h.finish()), c.want) << c.in.size();
  }
  EXPECT_EQ(digestBytes(sha256("abc")), std::string(reinterpret_cast<const char*>(sha256("abc").data()), 32));
}

TEST(Sha256, FinishStartsOver) {
  Sha256 h;
  h.update("ab").update("c");
  EXPECT_EQ(h.finish(), sha256("abc"));
  // Nothing was added since the last finish, so a hasher that kept its state would not give the
  // digest of the empty text here.
  EXPECT_EQ(h.finish(), sha256(""));
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(Sha256, PeekLeavesTheHasherGoingOn) {
  Sha256 h;
  EXPECT_EQ(h.peek(), sha256(""));
  h.update("ab");
  EXPECT_EQ(h.peek(), sha256("ab"));
  h.update("c");
  EXPECT_EQ(h.peek(), sha256("abc"));
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(Sha256, OneShotOnManyThreads) {
  const Sha256Digest want = sha256("the same text");
  std::vector<std::jthread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run; each thread writes its
    // own element of good.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) good[t] += sha256("the same text") == want ? 1 : 0;
    });
  }
  // Destroying a jthread joins it, so the counts are final before they are read.
  threads.clear();
  for (int g : good) EXPECT_EQ(g, 500);
}

}  // namespace
}  // namespace fenwox::base
