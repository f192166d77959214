// Conn: one TCP connection with deadlines, used by the HTTP server and client.
//
// The socket is non-blocking underneath; `readSome` and `writeAll` wait with
// poll() until they can proceed, until their deadline passes (ErrTimeout), or
// until `abort()` is called from any task (ErrConnAborted). Aborting shuts
// the socket down without closing the descriptor, so a task blocked on it
// wakes at once and no descriptor number is reused under its feet; the
// descriptor is closed when the last owner drops the Conn.
// One reader task and one writer task may use a Conn at the same time;
// `abort`, `aborted` and the address getters are safe from any task.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace fenwox::net {

using Clock = std::chrono::steady_clock;
// A point in time after which an operation fails; `noDeadline` waits forever.
using Deadline = Clock::time_point;
inline constexpr Deadline noDeadline = Deadline::max();

// The deadline `d` from now, or noDeadline for d == 0.
Deadline deadlineAfter(std::chrono::nanoseconds d);

inline const base::Error ErrTimeout = base::Error::sentinel("i/o timeout");
inline const base::Error ErrConnAborted = base::Error::sentinel("use of closed network connection");

class Conn {
 public:
  // Takes ownership of a connected socket.
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one byte; ErrEOF when the peer closed its side.
  base::Result<size_t> readSome(std::span<char> buf);
  // Writes every byte of every buffer (scatter-gather).
  base::Result<void> writeAll(std::span<const iovec> bufs);
  base::Result<void> writeAll(std::span<const char> data);
  // Writes what the connection takes at once, without waiting; the number
  // of bytes written (0 when it takes none now).
  base::Result<size_t> trySend(std::span<const iovec> bufs);

  // Deadlines for later reads and writes (noDeadline: none). Set by the
  // connection's owner; not meant to be changed while an operation waits.
  void setReadDeadline(Deadline d) { readDeadline_ = d; }
  void setWriteDeadline(Deadline d) { writeDeadline_ = d; }

  // Cuts the connection: pending and later operations fail with
  // ErrConnAborted. Safe from any task; a second call changes nothing and
  // reports ErrConnAborted, as closing a closed connection does.
  base::Result<void> abort();
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }

  // Waits until bytes (or the peer's close) can be read, or until `d`.
  base::Result<void> waitReadable(Deadline d) { return waitFor(0x001 /* POLLIN */, d); }
  // The same, or until descriptor `wake` becomes readable: true for that.
  base::Result<bool> waitReadableOr(int wake, Deadline d);

  // True if the peer has closed or sent unexpected bytes while the connection
  // was idle (used before reusing a pooled connection). Does not block.
  bool idleBroken() const;

  int fd() const { return fd_; }
  // "ip:port" ("[::1]:port" for IPv6).
  const std::string& localAddr() const { return local_; }
  const std::string& remoteAddr() const { return remote_; }

 private:
  base::Result<void> waitFor(short events, Deadline d);

  int fd_;
  std::atomic<bool> aborted_{false};
  Deadline readDeadline_ = noDeadline;
  Deadline writeDeadline_ = noDeadline;
  std::string local_;
  std::string remote_;
};

// Opens a TCP connection to host:port (names resolved, every address tried in
// turn) within `timeout` (0: no limit of our own); a cancelled `ctx` ends the
// attempt with its reason.
base::Result<std::shared_ptr<Conn>> dialTCP(std::string_view host, uint16_t port, std::chrono::nanoseconds timeout,
                                            const base::Context& ctx = base::Context());

// The peer of connected socket `fd` as "ip:port" ("[::1]:port" for IPv6);
// "" when it has none (any more).
std::string peerAddress(int fd);

// Splits "host:port" or "[v6]:port"; the brackets are removed.
base::Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view hostport);

}  // namespace fenwox::net
