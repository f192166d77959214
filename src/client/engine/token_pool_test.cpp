/*
 * Checks token limiting, first on TokenPool directly and then through ActivityManager's
 * checkoutToken and returnToken. The blocking cases run the call in a spawned task that writes its
 * result to a local variable, so the test joins the task before reading it. No test waits for the
 * task to block first, so the cancellation or return may come before or after the wait starts.
 */
#include "client/engine/token_pool.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fault.h"
#include "base/task.h"
#include "client/engine/activity.h"
#include "client/engine/activity_manager.h"
#include "client/testing/testing_util.h"

namespace fenwox::client {
namespace {

TEST(TokenPool, LimitsConcurrentHoldersUnderContention) {
  constexpr int kLimit = 3, kThreads = 16, kRounds = 200;
  TokenPool pool(kLimit);
  base::Context ctx;
  std::atomic<int> holders{0}, maxHolders{0}, done{0};
  std::vector<base::Task> tasks;
  for (int i = 0; i < kThreads; ++i) {
    tasks.push_back(base::spawn("token user", [&] {
      for (int r = 0; r < kRounds; ++r) {
        ASSERT_TRUE(pool.take(ctx));
        int now = ++holders;
        int seen = maxHolders.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with now at 3,
        // finding 2 there means another try, finding 3 ends the loop.
        while (now > seen && !maxHolders.compare_exchange_weak(seen, now)) {
        }
        // Yielding while the token is held makes overlap between holders more likely.
        std::this_thread::yield();
        // Must come before give: afterwards another task could take the token and count itself
        // while this one is still counted, pushing holders above kLimit.
        --holders;
        pool.give();
        ++done;
      }
    }));
  }
  tasks.clear();  // joins
  // A failed ASSERT_TRUE leaves only its own task's lambda, so the total of 16 * 200 = 3200 rounds
  // shows that no task stopped early.
  EXPECT_EQ(done.load(), kThreads * kRounds);
  EXPECT_LE(maxHolders.load(), kLimit);
  EXPECT_GE(maxHolders.load(), 1);
  EXPECT_EQ(pool.available(), kLimit);
}

TEST(TokenPool, CancellationEndsWaitWithErrInterrupted) {
  TokenPool pool(1);
  base::Context holder;
  ASSERT_TRUE(pool.take(holder));
  base::Context waiter;
  base::Result<void> got = base::ok();
  base::Task t = base::spawn("waiter", [&] { got = pool.take(waiter); });
  waiter.cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrInterrupted));
  EXPECT_EQ(got.error().message(), "The request was interrupted");
  EXPECT_EQ(pool.available(), 0);  // the held token is still out
  pool.give();
  EXPECT_EQ(pool.available(), 1);
}

TEST(TokenPool, ZeroLimitWaitsUntilCancelled) {
  TokenPool pool(0);
  base::Context ctx;
  base::Result<void> got = base::ok();
  base::Task t = base::spawn("waiter", [&] { got = pool.take(ctx); });
  ctx.cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrInterrupted));
}

TEST(TokenPool, GivingToAFullPoolIsAFault) {
  TokenPool pool(1);
  EXPECT_THROW(pool.give(), base::Fault);
}

TEST(ActivityManagerTokens, PoolLimitIsFixedWhenCreated) {
  testing::LogCapture log;
  ActivityManager m(oxel::ram::NewRamStorage(1 << 20), log.logger());
  base::Context ctx;
  ASSERT_TRUE(m.checkoutToken(ctx, "unmatched-BUY-a", 1));
  // A later, larger limit does not add tokens: the second checkout waits.
  base::Context second;
  base::Result<void> got = base::ok();
  base::Task t = base::spawn("second", [&] { got = m.checkoutToken(second, "unmatched-BUY-a", 5); });
  // Another pool name is independent.
  ASSERT_TRUE(m.checkoutToken(ctx, "unmatched-SELL-a", 1));
  second.cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrInterrupted));
  m.returnToken("unmatched-BUY-a");
  // Succeeds without waiting, because the cancelled second checkout took no token.
  EXPECT_TRUE(m.checkoutToken(ctx, "unmatched-BUY-a", 5));
}

TEST(ActivityManagerTokens, WaiterGetsReturnedToken) {
  testing::LogCapture log;
  ActivityManager m(oxel::ram::NewRamStorage(1 << 20), log.logger());
  base::Context ctx;
  ASSERT_TRUE(m.checkoutToken(ctx, "p", 1));
  // Starts as a failure, so the final check passes only if the checkout ran and succeeded.
  base::Result<void> got = base::fail(base::Error::make("not run"));
  base::Task t = base::spawn("waiter", [&] { got = m.checkoutToken(ctx, "p", 1); });
  m.returnToken("p");
  t.join();
  EXPECT_TRUE(got);
}

TEST(ActivityManagerTokens, NegativeLimitIsAnError) {
  testing::LogCapture log;
  ActivityManager m(oxel::ram::NewRamStorage(1 << 20), log.logger());
  auto r = m.checkoutToken(base::Context(), "transmission", -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid number of tokens for transmission: -1");
}

}  // namespace
}  // namespace fenwox::client
