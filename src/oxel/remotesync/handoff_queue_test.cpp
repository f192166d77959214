#include "oxel/remotesync/handoff_queue.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "base/task.h"

namespace fenwox::oxel::remotesync {
namespace {

using namespace std::chrono_literals;
using Status = handoffQueue<int>::Status;

// A producer blocked on a full queue resumes only once it is down to half.
TEST(HandoffQueueTest, BlockedProducerResumesAtHalf) {
  handoffQueue<int> q(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(q.push(i), Status::ok);
  std::atomic<bool> pushed{false};
  base::Task t = base::spawn("test producer", [&] {
    int v = 4;
    EXPECT_EQ(q.push(v), Status::ok);
    pushed = true;
  });
  std::this_thread::sleep_for(30ms);  // the producer waits on the full queue
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.pop().value(), 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed);  // three left: more than half
  EXPECT_EQ(q.pop().value(), 1);
  t.join();
  EXPECT_TRUE(pushed);
  for (int want : {2, 3, 4}) EXPECT_EQ(q.pop().value(), want);
}

// A batching consumer waits for a batch or the close; what is queued is
// still drained in order after close.
TEST(HandoffQueueTest, BatchingConsumerAndClose) {
  handoffQueue<int> q(8, 3);
  std::atomic<int> got{0};
  base::Task t = base::spawn("test consumer", [&] {
    while (auto v = q.pop()) got += *v;
  });
  std::this_thread::sleep_for(30ms);  // the consumer waits on the empty queue
  int a = 1, b = 2;
  ASSERT_EQ(q.push(a), Status::ok);
  ASSERT_EQ(q.push(b), Status::ok);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(got, 0);  // two queued: below the batch
  q.close();
  t.join();
  EXPECT_EQ(got, 3);
  int c = 3;
  EXPECT_EQ(q.push(c), Status::closed);
  EXPECT_EQ(c, 3);  // not moved from
}

// Waits end on the stop token; a value that could not be placed stays with
// the caller.
TEST(HandoffQueueTest, StopEndsWaits) {
  handoffQueue<std::unique_ptr<int>> q(1);
  auto first = std::make_unique<int>(1);
  ASSERT_EQ(q.push(first), handoffQueue<std::unique_ptr<int>>::Status::ok);
  base::Signal stop;
  auto second = std::make_unique<int>(2);
  base::Task t = base::spawn("test stop", [&] {
    std::this_thread::sleep_for(20ms);
    stop.fire();
  });
  EXPECT_EQ(q.push(second, stop.token()), handoffQueue<std::unique_ptr<int>>::Status::stopped);
  ASSERT_NE(second, nullptr);
  t.join();
  handoffQueue<int> empty(2);
  bool stopped = false;
  EXPECT_FALSE(empty.pop(stop.token(), &stopped).has_value());
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace fenwox::oxel::remotesync
