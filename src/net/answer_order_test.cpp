#include "net/answer_order.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace fenwox::net {
namespace {

using namespace std::chrono_literals;

// A connection over a socket pair whose far end reads nothing until told.
struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    conn = std::make_shared<Conn>(sv[0]);
    peer = sv[1];
  }
  ~Pair() { ::close(peer); }
  // Fills the socket until it takes no more; the number of bytes sent.
  size_t fill() {
    std::string filler(64 * 1024, 'f');
    size_t total = 0;
    for (;;) {
      iovec v{filler.data(), filler.size()};
      auto n = conn->trySend(std::span<const iovec>(&v, 1));
      if (!n || *n == 0) return total;
      total += *n;
    }
  }
  // Reads `n` bytes at the far end; what came after the first `skip`.
  std::string read(size_t n, size_t skip) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      ssize_t r = ::read(peer, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got.substr(std::min(skip, got.size()));
  }
  std::shared_ptr<Conn> conn;
  int peer = -1;
};

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Answers completed out of order, from other tasks, on a socket that takes
// nothing now: completing never blocks, the later answer waits behind the
// earlier one, the wake descriptor tells the connection's task, and its
// write sends both in request order.
TEST(AnswerOrder, WhatTheSocketDoesNotTakeIsWrittenInOrderByTheConnectionsTask) {
  Pair p;
  size_t filled = p.fill();
  AnswerOrder order(p.conn);
  auto first = order.reserve();
  auto second = order.reserve();
  std::thread([&] { order.complete(second, "second", false); }).join();
  EXPECT_FALSE(readable(order.wakeFd()));  // nothing to write before the first is complete
  std::thread([&] { order.complete(first, "first|", false); }).join();
  EXPECT_TRUE(readable(order.wakeFd()));
  EXPECT_TRUE(order.outstanding());

  std::string got;
  std::thread reader([&] { got = p.read(filled + 12, filled); });
  ASSERT_TRUE(order.writeReady());
  reader.join();
  EXPECT_EQ(got, "first|second");
  EXPECT_FALSE(order.outstanding());
  EXPECT_FALSE(readable(order.wakeFd()));
}

// `flush` waits for the answers before the given place only; an answer that
// ends the connection drops those after it and makes every later write fail.
TEST(AnswerOrder, FlushWaitsForEarlierAnswersAndStopsAfterAClosingOne) {
  Pair p;
  AnswerOrder order(p.conn);
  auto first = order.reserve();
  auto second = order.reserve();
  std::thread completer([&] {
    std::this_thread::sleep_for(50ms);  // the flush below must wait for it
    order.complete(first, "one|", false);
  });
  ASSERT_TRUE(order.flush(second));
  completer.join();
  EXPECT_EQ(p.read(4, 0), "one|");
  EXPECT_TRUE(order.outstanding());  // the second is still open

  auto third = order.reserve();
  order.complete(third, "three", false);
  order.complete(second, "two|", true);  // ends the connection
  EXPECT_EQ(p.read(4, 0), "two|");
  EXPECT_TRUE(readable(order.wakeFd()));
  EXPECT_FALSE(order.flush());
  EXPECT_FALSE(order.writeReady());
  char c;
  EXPECT_EQ(::recv(p.peer, &c, 1, MSG_DONTWAIT), -1);  // "three" never went out
}

}  // namespace
}  // namespace fenwox::net
