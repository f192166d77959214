/*
 * Moves bytes over non-blocking TCP sockets, opens outgoing connections and converts addresses to
 * and from text. Reads and full writes try the system call first and turn to waitFor only when the
 * kernel would block, then try again, so a deadline limits waiting and not data that is ready. The
 * loops test the abort flag on every pass, which is how a task woken by a shutdown learns why.
 * dialTCP runs connectOne over the resolved addresses under one deadline and one wake descriptor,
 * then hands the socket to a Conn, which owns it from there.
 */
#include "net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/scope_guard.h"

namespace fenwox::net {

using base::Error;
using base::fail;
using base::Result;

// Negative durations count as no limit too, so a caller that subtracts elapsed time must not pass
// a result at or below zero to mean "already expired".
Deadline deadlineAfter(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return noDeadline;
  return Clock::now() + d;
}

namespace {

// The port is stored in network byte order, hence ntohs. Families other than IPv4 and IPv6 give an
// empty string.
std::string sockaddrText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "";
}

// Milliseconds for poll() until `d`, -1 for none, 0 when passed.
int pollTimeout(Deadline d) {
  if (d == noDeadline) return -1;
  auto left = d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounds up: with 0.3 ms left, rounding down would give 0, which the callers take as expired.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value inside an int; callers loop when poll returns 0, so a longer deadline
  // is simply waited for in several rounds.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

Conn::Conn(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  // Turns off Nagle's algorithm, so small writes are not held back waiting for earlier ones to be
  // acknowledged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) local_ = sockaddrText(sa);
  // The call above overwrote len with the size of the local address, so it is reset to the full
  // capacity.
  len = sizeof sa;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) remote_ = sockaddrText(sa);
}

Conn::~Conn() { ::close(fd_); }

Result<void> Conn::abort() {
  // The exchange lets exactly one caller reach the shutdown. The flag is set first, so a task
  // woken by the shutdown already finds it set.
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return fail(ErrConnAborted);
  ::shutdown(fd_, SHUT_RDWR);
  return base::ok();
}

// Success means only that poll reported something, which may be an error or hang-up; the caller's
// next system call finds out which. EINTR and an early timeout go round again, with the time left
// computed afresh from the fixed deadline.
Result<void> Conn::waitFor(short events, Deadline d) {
  pollfd p{fd_, events, 0};
  for (;;) {
    if (aborted()) return fail(ErrConnAborted);
    int timeout = pollTimeout(d);
    if (timeout == 0) return fail(ErrTimeout);
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::errnoError(errno));
    }
    if (n == 0) continue;  // re-evaluates the deadline
    return base::ok();
  }
}

Result<bool> Conn::waitReadableOr(int wake, Deadline d) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (aborted()) return fail(ErrConnAborted);
    int timeout = pollTimeout(d);
    if (timeout == 0) return fail(ErrTimeout);
    int n = ::poll(p, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::errnoError(errno));
    }
    if (n == 0) continue;  // re-evaluates the deadline
    // The socket wins when both are ready: true is returned only if `wake` alone fired, so arrived
    // bytes are never hidden by a wake-up.
    return p[0].revents == 0;
  }
}

Result<size_t> Conn::readSome(std::span<char> buf) {
  // A recv of zero bytes returns 0, which the code below would take for the peer's close.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (aborted()) return fail(ErrConnAborted);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // Our own shutdown also makes recv return 0, so the flag decides between an abort and a real
    // end of stream.
    if (n == 0) return aborted() ? fail(ErrConnAborted) : fail(base::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(aborted() ? ErrConnAborted : base::errnoError(errno));
    if (auto r = waitFor(POLLIN, readDeadline_); !r) return fail(r.error());
  }
}

Result<void> Conn::writeAll(std::span<const char> data) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return writeAll(std::span<const iovec>(&v, 1));
}

Result<void> Conn::writeAll(std::span<const iovec> bufs) {
  // A local copy, advanced as the kernel accepts bytes.
  constexpr size_t maxIov = 16;
  iovec local[maxIov];
  size_t count = 0;
  for (const auto& b : bufs) {
    // Empty buffers are dropped before the limit is checked, so they don't count towards the 16.
    // Too many buffers fail here, before any byte is sent.
    if (b.iov_len == 0) continue;
    if (count == maxIov) return fail(Error::make("too many buffers"));
    local[count++] = b;
  }
  iovec* cur = local;
  while (count > 0) {
    if (aborted()) return fail(ErrConnAborted);
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = count;
    // Without MSG_NOSIGNAL, writing after the peer has closed would raise SIGPIPE instead of
    // returning EPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto r = waitFor(POLLOUT, writeDeadline_); !r) return fail(r.error());
        continue;
      }
      return fail(aborted() ? ErrConnAborted : base::errnoError(errno));
    }
    auto left = static_cast<size_t>(n);
    // Drops fully sent buffers, then trims the one sent in part. With buffers of 10 and 20 bytes
    // and n = 15, the first is dropped, left becomes 5, and the second continues at offset 5 with
    // 15 bytes to go.
    while (count > 0 && left >= cur->iov_len) {
      left -= cur->iov_len;
      ++cur;
      --count;
    }
    if (count > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + left;
      cur->iov_len -= left;
    }
  }
  return base::ok();
}

// A short count is a normal result, and the caller's buffers are not advanced, so the caller must
// work out what remains.
Result<size_t> Conn::trySend(std::span<const iovec> bufs) {
  for (;;) {
    if (aborted()) return fail(ErrConnAborted);
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(bufs.data());
    msg.msg_iovlen = bufs.size();
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return fail(aborted() ? ErrConnAborted : base::errnoError(errno));
  }
}

bool Conn::idleBroken() const {
  if (aborted()) return true;
  char c;
  // MSG_PEEK leaves the byte in the receive queue.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  return true;  // 0: closed by the peer; >0: bytes nobody asked for
}

std::string peerAddress(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? sockaddrText(sa) : std::string();
}

Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view hp) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    // For "[::1]:80", end is 4, so the host is the 3 characters from index 1 and the port starts
    // at index 6.
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':')
      return fail(base::errorf("address {}: missing port in address", hp));
    host = hp.substr(1, end - 1);
    port = hp.substr(end + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail(base::errorf("address {}: missing port in address", hp));
    host = hp.substr(0, colon);
    // An unbracketed "::1:80" splits at its last colon and leaves "::1" as host, which is refused
    // because the split would be ambiguous.
    if (host.find(':') != std::string_view::npos) return fail(base::errorf("address {}: too many colons in address", hp));
    port = hp.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so comparing p with the end rejects "80x"; the range
  // check rejects 70000 before the cast could truncate it.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    return fail(base::errorf("address {}: invalid port", hp));
  return std::pair<std::string, uint16_t>(std::string(host), static_cast<uint16_t>(value));
}

namespace {

// One non-blocking connect, waiting on the socket and on `wake` (cancellation).
Result<int> connectOne(const addrinfo* ai, Deadline deadline, int wake) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return fail(base::errnoError(errno));
  base::ScopeGuard closeOnError([&] {
    if (fd >= 0) ::close(fd);
  });
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
    if (errno != EINPROGRESS) return fail(base::errnoError(errno));
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int timeout = pollTimeout(deadline);
      if (timeout == 0) return fail(ErrTimeout);
      int n = ::poll(p, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(base::errnoError(errno));
      if (n == 0) continue;
      // Checked before the connect result, so a cancellation wins even if the connection completed
      // in the same poll.
      if (p[1].revents) return fail(base::ErrCanceled);
      break;
    }
    // Writable means only that the connect has finished; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(base::errnoError(err));
  }
  int out = fd;
  // Disarms closeOnError, which reads fd by reference, so the returned descriptor stays open.
  fd = -1;
  return out;
}

}  // namespace

Result<std::shared_ptr<Conn>> dialTCP(std::string_view host, uint16_t port, std::chrono::nanoseconds timeout,
                                      const base::Context& ctx) {
  if (ctx.cancelled()) return fail(ctx.err());
  // Fixed before the lookup, so time spent resolving names is taken from what the connects may
  // use.
  Deadline deadline = deadlineAfter(timeout);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string hostText(host.empty() ? "localhost" : host);
  std::string portText = std::to_string(port);
  int rc = ::getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &list);
  if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY || rc == EAI_NODATA) {
    hints.ai_flags = AI_NUMERICSERV;  // without AI_ADDRCONFIG: loopback-only hosts
    rc = ::getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &list);
  }
  if (rc != 0) return fail(base::errorf("dial tcp: lookup {}: {}", hostText, gai_strerror(rc)));
  base::ScopeGuard freeList([&] { freeaddrinfo(list); });

  // Nothing reads this eventfd, so once written it stays readable, and a cancellation between two
  // attempts still stops the next one that has to wait.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(base::errnoError(errno));
  base::ScopeGuard closeWake([&] { ::close(wake); });
  auto hook = ctx.onCancel([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });

  Error last;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline, wake);
    if (fd) return std::make_shared<Conn>(*fd);
    last = fd.error();
    if (last.is(base::ErrCanceled)) return fail(ctx.err() ? ctx.err() : last);
    // The deadline is shared by all addresses, so the remaining ones would have no time left.
    if (last.is(ErrTimeout)) break;
  }
  std::string target = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                 : fmt::format("{}:{}", host, port);
  return fail(base::wrapf(last, "dial tcp {}: {}", target, last.message()));
}

}  // namespace fenwox::net
