// The admission rules of ConnectionRegistry on connected socket pairs: what
// is cut to make room, that a cut connection's state no longer changes, and
// that a wait for room ends when a slot frees or the registry closes.
#include "net/connection_registry.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/task.h"

namespace fenwox::net {
namespace {

using State = ConnectionRegistry::State;

// One end of a fresh socket pair as a Conn; the other end is closed with it.
struct Pair {
  std::shared_ptr<Conn> conn;
  int peer = -1;
  Pair(const Pair&) = delete;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn = std::make_shared<Conn>(fds[0]);
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
};

TEST(ConnectionRegistry, CutsTheIdleThenTheHeaderReaderAndNeverABusyOne) {
  ConnectionRegistry reg(3, 0);
  std::vector<Pair> pairs(5);
  std::vector<std::optional<ConnectionRegistry::Slot>> slots;
  for (int i = 0; i < 3; ++i) slots.push_back(reg.admit(pairs[i].conn));
  ASSERT_TRUE(slots[0]->enter(State::Busy));
  ASSERT_TRUE(slots[1]->enter(State::ReadingHeader));  // as admitted
  ASSERT_TRUE(slots[2]->enter(State::Busy));
  ASSERT_TRUE(slots[2]->enter(State::Idle));
  EXPECT_EQ(reg.held(), 3u);

  slots.push_back(reg.admit(pairs[3].conn));  // the idle one goes
  EXPECT_TRUE(pairs[2].conn->aborted());
  EXPECT_FALSE(pairs[1].conn->aborted());
  slots.push_back(reg.admit(pairs[4].conn));  // then the header reader
  EXPECT_TRUE(pairs[1].conn->aborted());
  EXPECT_FALSE(pairs[0].conn->aborted());
  EXPECT_EQ(reg.held(), 3u);
  // A connection cut while its header was parsed never becomes busy, nor
  // anything else.
  EXPECT_FALSE(slots[1]->enter(State::Busy));
  EXPECT_FALSE(slots[2]->enter(State::ReadingHeader));

  // Every held one busy: a new one waits until a slot frees.
  ASSERT_TRUE(slots[3]->enter(State::Busy));
  ASSERT_TRUE(slots[4]->enter(State::Busy));
  Pair waiting;
  std::optional<ConnectionRegistry::Slot> admitted;
  {
    base::Task t = base::spawn("admit", [&] { admitted = reg.admit(waiting.conn); });
    slots[0].reset();
  }
  ASSERT_TRUE(admitted.has_value());
  EXPECT_FALSE(pairs[3].conn->aborted());
  EXPECT_FALSE(pairs[4].conn->aborted());

  // Closing ends a wait without a slot.
  ASSERT_TRUE(admitted->enter(State::Busy));
  Pair refused;
  std::optional<ConnectionRegistry::Slot> none;
  {
    base::Task t = base::spawn("admit", [&] { none = reg.admit(refused.conn); });
    reg.close();
  }
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(reg.waitForRoom());
}

TEST(ConnectionRegistry, HeaderReadersOfOneHostAreBounded) {
  ConnectionRegistry reg(0, 2);
  std::vector<Pair> pairs(4);
  std::vector<std::optional<ConnectionRegistry::Slot>> slots;
  slots.push_back(reg.admit(pairs[0].conn));
  ASSERT_TRUE(slots[0]->enter(State::Idle));  // not counted
  slots.push_back(reg.admit(pairs[1].conn));
  slots.push_back(reg.admit(pairs[2].conn));
  EXPECT_FALSE(pairs[1].conn->aborted());
  // An idle connection that starts its next header counts again: the oldest
  // header reader goes, once it has been reading longer than a header takes
  // (before that, a third young reader is a burst, not a slow sender).
  ASSERT_TRUE(slots[0]->enter(State::ReadingHeader));
  EXPECT_FALSE(pairs[1].conn->aborted());
  ASSERT_TRUE(slots[0]->enter(State::Idle));
  std::this_thread::sleep_for(ConnectionRegistry::kSlowHeader + std::chrono::milliseconds(10));
  ASSERT_TRUE(slots[0]->enter(State::ReadingHeader));
  EXPECT_TRUE(pairs[1].conn->aborted());
  ASSERT_TRUE(slots[2]->enter(State::Busy));  // no longer counted
  slots.push_back(reg.admit(pairs[3].conn));
  EXPECT_FALSE(pairs[0].conn->aborted());
  EXPECT_FALSE(pairs[2].conn->aborted());
  EXPECT_FALSE(pairs[3].conn->aborted());
  EXPECT_EQ(reg.held(), 3u);
}

// An event loop admits without waiting: with every held connection busy
// `tryAdmit` says no and `onRoom` tells once a slot frees; `cutForRoom`
// cuts an idle one before the bound (the descriptors ran out).
TEST(ConnectionRegistry, AdmissionWithoutWaiting) {
  ConnectionRegistry reg(2, 0);
  std::atomic<int> roomCalls{0};
  reg.onRoom([&] { ++roomCalls; });
  int cuts[3] = {0, 0, 0};
  std::vector<std::optional<ConnectionRegistry::Slot>> slots;
  for (int i = 0; i < 2; ++i) {
    slots.push_back(reg.tryAdmit("127.0.0.1:" + std::to_string(1000 + i), [&cuts, i] { ++cuts[i]; }));
    ASSERT_TRUE(slots.back());
    ASSERT_TRUE(slots.back()->enter(State::Busy));
  }
  EXPECT_FALSE(reg.tryAdmit("127.0.0.1:2000", [&] { ++cuts[2]; }));
  EXPECT_FALSE(reg.cutForRoom());  // neither idle nor reading a header
  EXPECT_EQ(roomCalls.load(), 0);
  ASSERT_TRUE(slots[1]->enter(State::Idle));
  EXPECT_EQ(roomCalls.load(), 1);  // once, for the admission that found none
  ASSERT_TRUE(slots[0]->enter(State::Idle));
  EXPECT_EQ(roomCalls.load(), 1);
  EXPECT_TRUE(reg.cutForRoom());  // the one idle longest
  EXPECT_EQ(cuts[1], 1);
  EXPECT_EQ(cuts[0], 0);
  EXPECT_FALSE(slots[1]->enter(State::Busy));
  auto admitted = reg.tryAdmit("127.0.0.1:2000", [&] { ++cuts[2]; });
  EXPECT_TRUE(admitted);
  EXPECT_EQ(cuts[0], 0);  // the cut one made the room
  reg.close();
  EXPECT_FALSE(reg.tryAdmit("127.0.0.1:3000", [] {}));
}

}  // namespace
}  // namespace fenwox::net
