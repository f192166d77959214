#include "client/engine/local_handoff.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/task.h"
#include "client/testing/testing_util.h"
// The store's reference counts, to show that handles are given back.
#include "oxel/ram/ram_storage.h"

namespace fenwox::client {
namespace {

constexpr ActivityKey kBuy = 4, kSell = 9;

class LocalHandoffTest : public ::testing::Test {
 protected:
  // References on `f`'s stored file besides the test's own handle.
  int64_t heldBesides(oxel::File& f) { return *ram->refsOf(f.Key()) - 1; }

  std::shared_ptr<oxel::ram::ramStorage> ram = oxel::ram::makeRamStorage(1 << 20);
  oxel::FilePtr work = testing::storeContent(*ram, "the work");
  oxel::FilePtr result = testing::storeContent(*ram, "the result");
  LocalHandoff h{kBuy, kSell};
  base::Context ctx;
};

TEST_F(LocalHandoffTest, WorkAndResultChangeHands) {
  EXPECT_EQ(h.counterpartOf(BidType::BUY), kSell);
  EXPECT_EQ(h.counterpartOf(BidType::SELL), kBuy);

  // Each side waits in its own task for what the other puts.
  base::Result<oxel::FilePtr> gotResult = nullptr;
  base::Task buy = base::spawn("buy", [&] {
    h.putWork(work->Duplicate());
    gotResult = h.takeResult(ctx);
  });
  auto gotWork = h.takeWork(ctx);
  ASSERT_TRUE(gotWork);
  EXPECT_EQ(testing::readContent(**gotWork), "the work");
  EXPECT_EQ(heldBesides(*work), 1);  // the sell's handle only: the hand-off holds none
  h.putResult(result->Duplicate());
  h.awaitResultTaken(ctx);  // returns once the buy has its result
  buy.join();
  ASSERT_TRUE(gotResult);
  EXPECT_EQ(testing::readContent(**gotResult), "the result");
  EXPECT_EQ(heldBesides(*result), 1);  // the buy's handle only
  h.end(BidType::SELL);
  h.end(BidType::BUY);
}

// Whatever one side did before it ended, the other side's wait ends and the
// hand-off holds nothing once both have ended.
TEST_F(LocalHandoffTest, EitherSideEndingEndsTheOthersWait) {
  struct Case {
    const char* name;
    std::function<void(LocalHandoff&)> steps;  // what happens before the waits
    bool workTaken;                            // takeWork succeeds
    bool resultTaken;                          // takeResult succeeds
  };
  oxel::File& w = *work;
  oxel::File& r = *result;
  const Case cases[] = {
      {"buy ended before its work", [](LocalHandoff& x) { x.end(BidType::BUY); }, false, false},
      {"buy ended after its work",
       [&](LocalHandoff& x) {
         x.putWork(w.Duplicate());
         x.end(BidType::BUY);  // nobody wants a result any more
       },
       false, false},
      {"sell ended before its result",
       [&](LocalHandoff& x) {
         x.putWork(w.Duplicate());
         x.end(BidType::SELL);
       },
       false, false},
      {"sell ended after its result",
       [&](LocalHandoff& x) {
         x.putResult(r.Duplicate());
         x.end(BidType::SELL);  // the result stays for the buy
       },
       false, true},
      {"result put after the buy ended",
       [&](LocalHandoff& x) {
         x.end(BidType::BUY);
         x.putResult(r.Duplicate());
       },
       false, false},
      {"work put after the sell ended",
       [&](LocalHandoff& x) {
         x.end(BidType::SELL);
         x.putWork(w.Duplicate());
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LocalHandoff x(kBuy, kSell);
      c.steps(x);
      auto gotWork = x.takeWork(ctx);
      EXPECT_EQ(bool(gotWork), c.workTaken);
      if (!gotWork) {
        EXPECT_TRUE(gotWork.error().is(ErrHandoffEnded)) << gotWork.error().message();
      }
      auto gotResult = x.takeResult(ctx);
      EXPECT_EQ(bool(gotResult), c.resultTaken);
      if (!gotResult) {
        EXPECT_TRUE(gotResult.error().is(ErrHandoffEnded)) << gotResult.error().message();
      }
      x.awaitResultTaken(ctx);  // does not wait for a side that has ended
      x.end(BidType::BUY);
      x.end(BidType::SELL);
      x.end(BidType::SELL);  // again: nothing
      EXPECT_EQ(heldBesides(*work), 0);
      EXPECT_EQ(heldBesides(*result), gotResult ? 1 : 0);
    }
    EXPECT_EQ(heldBesides(*result), 0);  // the taken handle went with its scope
  }
}

TEST_F(LocalHandoffTest, WaitsEndWhenCancelled) {
  base::Context cancelled;
  base::Result<oxel::FilePtr> gotWork = nullptr, gotResult = nullptr;
  base::Task sell = base::spawn("sell", [&] { gotWork = h.takeWork(cancelled); });
  base::Task buy = base::spawn("buy", [&] { gotResult = h.takeResult(cancelled); });
  cancelled.cancel();
  sell.join();
  buy.join();
  ASSERT_FALSE(gotWork);
  EXPECT_TRUE(gotWork.error().is(ErrInterrupted));
  ASSERT_FALSE(gotResult);
  EXPECT_TRUE(gotResult.error().is(ErrInterrupted));
  h.putResult(result->Duplicate());
  h.awaitResultTaken(cancelled);  // cancelled: returns although nobody took it
  h.end(BidType::BUY);
  EXPECT_EQ(heldBesides(*result), 0);
}

}  // namespace
}  // namespace fenwox::client
