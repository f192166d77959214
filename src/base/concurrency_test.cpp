// Concurrency of the base primitives: contexts, signals, queues, pipes, tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <random>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/pipe.h"
#include "base/task.h"

namespace fenwox::base {
namespace {

using namespace std::chrono_literals;

// Measures how long a blocking call takes to return after `trigger` runs in another task.
template <typename Wait, typename Trigger>
std::chrono::milliseconds latencyOf(Wait wait, Trigger trigger) {
  // Holds the triggering task back until the calling thread is about to enter `wait()`, so the
  // time spent starting the task does not eat into the head start it gives.
  std::atomic<bool> started{false};
  std::chrono::steady_clock::time_point fired;
  Task t = spawn("trigger", [&] {
    while (!started) std::this_thread::yield();
    // Gives the other thread time to block in `wait()`, so that the trigger ends a wait already
    // under way.
    std::this_thread::sleep_for(20ms);
    fired = std::chrono::steady_clock::now();
    trigger();
  });
  started = true;
  wait();
  // Taken before the join, so the time the trigger task needs to finish is not counted.
  auto done = std::chrono::steady_clock::now();
  t.join();
  // `fired` is a plain variable written by the task, so it may be read only after the join above.
  // The cast drops fractions: 99.9 ms counts as 99.
  return std::chrono::duration_cast<std::chrono::milliseconds>(done - fired);
}

TEST(Context, ChildEndsWithParentButNotTheOtherWay) {
  Context parent;
  Context child = parent.child();
  Context grandchild = child.child();
  Context sibling = parent.child();
  // Cancelling the sibling first lets one setup show two rules: a child's cancellation does not
  // reach its parent or the parent's other children, and the parent's later cancellation does not
  // replace the sibling's reason.
  sibling.cancel(Error::make("own reason"));
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(child.cancelled());
  Error reason = Error::make("stop");
  parent.cancel(reason);
  EXPECT_TRUE(grandchild.cancelled());
  // Errors compare by identity, not text, so this holds only if the very same error value was
  // passed down through two levels.
  EXPECT_EQ(grandchild.err(), reason);
  EXPECT_EQ(sibling.err().message(), "own reason");  // the first reason stays
  parent.cancel(Error::make("later"));
  EXPECT_EQ(parent.err(), reason);
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  Context parent;
  parent.cancel();
  Context child = parent.child();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(child.err().is(ErrCanceled));
}

TEST(Context, CancelEndsWaitsPromptly) {
  Context ctx;
  std::mutex m;
  std::condition_variable_any cv;
  auto waited = latencyOf(
      [&] {
        // The predicate stays false and nobody notifies `cv`, so the wait can end only through the
        // context's stop token. It then returns the predicate's last value, false.
        std::unique_lock lock(m);
        EXPECT_FALSE(ctx.wait(lock, cv, [] { return false; }));
      },
      [&] { ctx.cancel(); });
  EXPECT_LT(waited, 100ms);

  Context sleeper;
  auto slept = latencyOf([&] { EXPECT_FALSE(sleeper.sleepFor(10s)); }, [&] { sleeper.cancel(); });
  EXPECT_LT(slept, 100ms);
}

TEST(Context, CallbacksRunOnceAndNotAfterDeregistration) {
  Context ctx;
  int runs = 0, removed = 0;
  // The returned hook must be kept: destroying it removes the callback, as the block below shows
  // with `gone`.
  auto hook = ctx.onCancel([&] { ++runs; });
  { auto gone = ctx.onCancel([&] { ++removed; }); }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed, 0);
  auto late = ctx.onCancel([&] { ++runs; });  // already cancelled: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(Signal, WaitForReportsWhetherItFired) {
  Signal s;
  EXPECT_FALSE(s.waitFor(5ms));
  auto waited = latencyOf([&] { s.wait(); }, [&] { s.fire(); });
  EXPECT_LT(waited, 100ms);
  EXPECT_TRUE(s.waitFor(0ms));
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(4);
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 3;
  std::vector<Task> producers, consumers;
  std::vector<std::vector<int>> got(kConsumers);
  for (int p = 0; p < kProducers; ++p) {
    // `p` is captured by value because the loop variable changes while the task runs. Producer `p`
    // pushes the range from p * 5000 to p * 5000 + 4999, so no two producers push the same number.
    producers.push_back(spawn("producer", [&q, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.push(p * kPerProducer + i));
    }));
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(spawn("consumer", [&q, &got, c] {
      for (;;) {
        auto v = q.pop();
        if (!v) {
          EXPECT_TRUE(v.error().is(ErrQueueClosed));
          return;
        }
        // Every consumer appends to its own vector, and the outer vector was sized beforehand, so
        // no lock is needed.
        got[c].push_back(*v);
      }
    }));
  }
  // The order matters. Closing before the producers are done would make their pushes fail, and
  // joining the consumers before the close would hang, since they leave their loop only on
  // ErrQueueClosed.
  for (auto& t : producers) t.join();
  q.close();
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // The sorted values must be exactly 0 to 19999; a lost value or one delivered twice breaks the
  // equality.
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

TEST(BoundedQueue, KeepsOrderForOneProducer) {
  BoundedQueue<int> q(2);
  Task producer = spawn("producer", [&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.push(i));
    q.close();
  });
  for (int i = 0; i < 1000; ++i) {
    auto v = q.pop();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i);
  }
  // Holds whether or not the producer has closed the queue yet: `pop` waits on the empty queue
  // until `close` wakes it.
  EXPECT_TRUE(q.pop().error().is(ErrQueueClosed));
}

TEST(BoundedQueue, UnbufferedPushWaitsForTheTaker) {
  BoundedQueue<int> q(0);
  std::atomic<bool> pushed{false};
  Task t = spawn("pusher", [&] {
    ASSERT_TRUE(q.push(1));
    pushed = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(*q.pop(), 1);
  // `pop` may return before the pusher has woken up and set the flag, so `pushed` is checked only
  // after the join.
  t.join();
  EXPECT_TRUE(pushed);
  // With capacity 0 `tryPush` refuses at once, because handing over a value would mean waiting for
  // a taker.
  EXPECT_FALSE(q.tryPush(2));
}

TEST(BoundedQueue, WaitsEndOnStopAndOnClose) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.push(1));
  Context ctx;
  auto waited = latencyOf([&] { EXPECT_TRUE(full.push(2, ctx.token()).error().is(ErrWaitStopped)); },
                          [&] { ctx.cancel(); });
  EXPECT_LT(waited, 100ms);

  BoundedQueue<int> empty(1);
  Signal stop;
  waited = latencyOf([&] { EXPECT_TRUE(empty.pop(stop.token()).error().is(ErrWaitStopped)); }, [&] { stop.fire(); });
  EXPECT_LT(waited, 100ms);

  waited = latencyOf([&] { EXPECT_TRUE(empty.pop().error().is(ErrQueueClosed)); }, [&] { empty.close(); });
  EXPECT_LT(waited, 100ms);
  EXPECT_TRUE(empty.push(3).error().is(ErrQueueClosed));

  // An unbuffered push that nobody takes before the stop did not happen.
  BoundedQueue<int> rendezvous(0);
  Context c2;
  c2.cancel();
  // The stop has already fired, yet the first wait in `push` succeeds because there is room. The
  // value is queued, the hand-over wait then fails at once, and the value is taken out again,
  // which leaves size 0.
  EXPECT_TRUE(rendezvous.push(9, c2.token()).error().is(ErrWaitStopped));
  EXPECT_EQ(rendezvous.size(), 0u);

  // Closing releases an unbuffered push that waits for its taker.
  waited = latencyOf([&] { EXPECT_TRUE(rendezvous.push(10).error().is(ErrQueueClosed)); }, [&] { rendezvous.close(); });
  EXPECT_LT(waited, 100ms);
  // The released push withdrew its 10, so there is nothing left to drain.
  EXPECT_TRUE(rendezvous.pop().error().is(ErrQueueClosed));
}

TEST(Pipe, CarriesEveryByteInOrderAcrossThreads) {
  // Synchronous, and held bytes that wrap around a ring smaller and larger
  // than the writes.
  for (size_t capacity : {size_t{0}, size_t{97}, size_t{1000}, size_t{256} << 10}) {
    SCOPED_TRACE(capacity);
    auto [reader, writer] = makePipe(capacity);
    std::string sent(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : sent) c = static_cast<char>(rng());
    Task w = spawn("writer", [&, &writer = writer] {
      size_t pos = 0;
      std::mt19937 sizes(3);
      while (pos < sent.size()) {
        // Writes are 1 to 70000 bytes long, cut to what remains. The fixed seeds make every run
        // use the same bytes and sizes.
        size_t n = std::min<size_t>(1 + sizes() % 70000, sent.size() - pos);
        ASSERT_TRUE(writer->write(std::span<const char>(sent.data() + pos, n)));
        pos += n;
      }
      ASSERT_TRUE(writer->close());
    });
    // Reading must go on while the writer runs: the 1 MiB sent exceeds every capacity tried, so
    // joining the writer first would hang.
    auto got = readAll(*reader);
    w.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sent);
    char c;
    EXPECT_TRUE(reader->read(std::span<char>(&c, 1)).error().is(ErrEOF));
  }
}

TEST(Pipe, WriteWaitsUntilRead) {
  auto [reader, writer] = makePipe();
  std::atomic<bool> written{false};
  Task w = spawn("writer", [&, &writer = writer] {
    ASSERT_TRUE(writeString(*writer, "hello"));
    written = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(written);
  char buf[3];
  ASSERT_EQ(*reader->read(buf), 3u);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(written);  // two bytes are still unread
  // The buffer has room for three bytes, but the read returns the two that are left, and that
  // completes the write.
  ASSERT_EQ(*reader->read(buf), 2u);
  w.join();
  EXPECT_TRUE(written);
}

TEST(Pipe, BufferedWriteWaitsOnlyWhileFullAndResumesAtHalf) {
  auto [reader, writer] = makePipe(8);
  // What fits returns at once, unread.
  ASSERT_TRUE(writeString(*writer, "abcdef"));
  std::atomic<size_t> written{0};
  Task w = spawn("writer", [&, &writer = writer] {
    ASSERT_TRUE(writeString(*writer, "ghijkl"));  // two fit, four wait for room
    written = 1;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(written, 0u);
  char buf[3];
  ASSERT_EQ(*reader->read(buf), 3u);  // 5 held: more than half
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(*reader->read(std::span<char>(buf, 1)), 1u);  // 4 held: half, the writer goes on
  w.join();
  EXPECT_EQ(written, 1u);
  ASSERT_TRUE(writer->close());
  auto rest = readAll(*reader);
  ASSERT_TRUE(rest);
  // Twelve bytes were written and the two reads took "abcd", so the eight left must come out in
  // order across both writes.
  EXPECT_EQ(*rest, "efghijkl");
}

TEST(Pipe, BufferedEndsPassOnWhatIsHeldOrDropIt) {
  Error broken = Error::make("source broke");
  for (bool plain : {true, false}) {
    // The bytes written before the writer's end come first, then the end.
    auto [reader, writer] = makePipe(64);
    ASSERT_TRUE(writeString(*writer, "held"));
    (void)(plain ? writer->close() : writer->closeWithError(broken));
    char buf[16];
    ASSERT_EQ(*reader->read(buf), 4u);
    auto end = reader->read(buf);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), plain ? ErrEOF : broken);
    EXPECT_TRUE(writeString(*writer, "x").error().is(ErrClosedPipe));
  }
  {
    // A writer waiting for room learns of the reader's end.
    Error readerGaveUp = Error::make("reader gave up");
    auto [reader, writer] = makePipe(4);
    // The text has 14 bytes and the pipe holds 4, so the write cannot finish without a reader.
    Task w = spawn("writer", [&, &writer = writer] {
      auto r = writeString(*writer, "more than four");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), readerGaveUp);
      EXPECT_EQ(writeString(*writer, "x").error(), readerGaveUp);
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reader->closeWithError(readerGaveUp));
    w.join();
    char c;
    EXPECT_TRUE(reader->read(std::span<char>(&c, 1)).error().is(ErrClosedPipe));
  }
  {
    auto [reader, writer] = makePipe(64);
    ASSERT_TRUE(writeString(*writer, "cut"));
    writer.reset();
    char buf[8];
    ASSERT_EQ(*reader->read(buf), 3u);
    // The held bytes still arrive first; after them the missing close shows as ErrUnexpectedEOF
    // instead of ErrEOF.
    EXPECT_TRUE(reader->read(buf).error().is(ErrUnexpectedEOF));
  }
}

TEST(Pipe, EitherEndsErrorReachesTheOther) {
  Error readerGaveUp = Error::make("reader gave up");
  {
    auto [reader, writer] = makePipe();
    Task w = spawn("writer", [&, &writer = writer] {
      auto r = writeString(*writer, "never read");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), readerGaveUp);
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reader->closeWithError(readerGaveUp));
    w.join();
  }
  {
    auto [reader, writer] = makePipe();
    Error broken = Error::make("source broke");
    EXPECT_TRUE(writer->closeWithError(broken));
    char c;
    EXPECT_EQ(reader->read(std::span<char>(&c, 1)).error(), broken);
    EXPECT_TRUE(writeString(*writer, "x").error().is(ErrClosedPipe));
  }
  {
    auto [reader, writer] = makePipe();
    EXPECT_TRUE(reader->close());
    EXPECT_TRUE(writeString(*writer, "x").error().is(ErrClosedPipe));
  }
  {
    // A writer dropped without close is a stream cut short, not a complete one.
    auto [reader, writer] = makePipe();
    writer.reset();
    char c;
    EXPECT_TRUE(reader->read(std::span<char>(&c, 1)).error().is(ErrUnexpectedEOF));
  }
}

TEST(Task, RegistryListsRunningTasksAndForgetsEndedOnes) {
  // Counts are compared with this starting value, not with zero, so tasks already running do not
  // disturb the test.
  size_t before = runningTaskCount();
  Signal release;
  {
    Task t = spawn("registry probe", [&] { release.wait(); });
    bool listed = false;
    for (const auto& info : runningTasks()) listed = listed || info.name == "registry probe";
    EXPECT_TRUE(listed);
    // Must come before the end of the block, where the task is joined; otherwise that join would
    // wait forever.
    release.fire();
  }  // joined here
  EXPECT_EQ(runningTaskCount(), before);
}

TEST(Task, FaultEndsOnlyThatTask) {
  // An exception that leaves a plain std::thread's function ends the whole process, so reaching
  // the next line shows that `spawn` contains it.
  Task t = spawn("faulty", [] { throw std::logic_error("broken invariant"); });
  t.join();
  std::atomic<bool> ran{false};
  Task next = spawn("healthy", [&] { ran = true; });
  next.join();
  EXPECT_TRUE(ran);
}

TEST(Task, OwnerDestructionLeavesNoTaskRunning) {
  struct Owner {
    Signal stop;
    // Declared after `stop`, so the signal exists before the worker starts to wait on it and
    // outlives the worker on destruction.
    Task worker;
    Owner() : worker(spawn("owned worker", [this] { stop.wait(); })) {}
    ~Owner() {
      // The worker returns only once the signal fires, so firing has to precede the join.
      stop.fire();
      worker.join();
    }
  };
  size_t before = runningTaskCount();
  { Owner o; }
  EXPECT_EQ(runningTaskCount(), before);
}

}  // namespace
}  // namespace fenwox::base
