/*
 * Drives the nonce store through its public methods to check single use, refusal of expired or
 * unknown values, bounded size and exclusive success among threads. Each test builds its own
 * store, and the lifetime or capacity is chosen so that a limit is reached without waiting.
 */
#include "market/nonce_store.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fenwox::market {
namespace {

TEST(NonceStore, IssuedNonceIsUsableExactlyOnce) {
  NonceStore store;
  auto n = store.issue();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->size(), 32u);
  EXPECT_TRUE(store.consume(*n));
  auto again = store.consume(*n);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrBadNonce));
}

TEST(NonceStore, UnknownAndExpiredNoncesAreRefused) {
  NonceStore store(std::chrono::nanoseconds(0));
  auto n = store.issue();
  ASSERT_TRUE(n);
  EXPECT_FALSE(store.consume(*n));  // lifetime 0: expired at once
  EXPECT_FALSE(store.consume("00112233445566778899aabbccddeeff"));
  EXPECT_FALSE(store.consume(""));
}

TEST(NonceStore, NoncesAreDistinctAndMemoryIsBounded) {
  NonceStore store(std::chrono::minutes(5), 100);
  std::set<std::string> seen;
  std::string first;
  for (int i = 0; i < 1000; ++i) {
    auto n = store.issue();
    ASSERT_TRUE(n);
    if (i == 0) first = *n;
    EXPECT_TRUE(seen.insert(*n).second);
    // Odd rounds consume, so the nonce of round 0 stays unused and its refusal below comes from
    // the capacity alone.
    if (i % 2 == 1) {
      EXPECT_TRUE(store.consume(*n));  // used ones leave bookkeeping behind
    }
  }
  // Of the last 100 issued, the 50 from odd rounds are used, which leaves 50 live.
  EXPECT_LE(store.size(), 100u);
  EXPECT_FALSE(store.consume(first));  // pushed out by the bound
}

TEST(NonceStore, ConcurrentConsumersGetEachNonceOnce) {
  NonceStore store;
  std::vector<std::string> nonces;
  for (int i = 0; i < 200; ++i) nonces.push_back(*store.issue());
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (const auto& n : nonces) {
        if (store.consume(n)) ++successes;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 1600 attempts are made; a double success would push the count above 200.
  EXPECT_EQ(successes.load(), 200);
}

}  // namespace
}  // namespace fenwox::market
