#include "net/body_sender.h"

#include <fmt/format.h>

#include <exception>
#include <memory>

namespace fenwox::net {

namespace {

// Large writes: few system calls per byte of a big body.
constexpr size_t sendBufferSize = 256 * 1024;

// Streams `body` (raw or chunked); the error that ended it, if any.
base::Error sendBody(Conn& conn, const RequestBody& body) {
  auto buf = std::make_unique_for_overwrite<char[]>(sendBufferSize);
  const int64_t length = body.length();
  const bool chunked = length < 0;
  uint64_t total = 0;
  for (;;) {
    auto n = body.reader()->read(std::span<char>(buf.get(), sendBufferSize));
    if (!n) {
      if (!n.error().is(base::ErrEOF)) return base::wrap("http: request body read failed: {}", n.error());
      break;
    }
    if (*n == 0) continue;
    total += *n;
    if (!chunked && total > static_cast<uint64_t>(length))
      return base::errorf("http: ContentLength={} with Body length {}", length, total);
    char head[24];
    iovec iov[3];
    int k = 0;
    if (chunked) {
      auto end = fmt::format_to(head, "{:x}\r\n", *n);
      iov[k++] = {head, static_cast<size_t>(end - head)};
    }
    iov[k++] = {buf.get(), *n};
    if (chunked) iov[k++] = {const_cast<char*>("\r\n"), 2};
    if (auto r = conn.writeAll(std::span<const iovec>(iov, k)); !r) return r.error();
  }
  if (!chunked && total != static_cast<uint64_t>(length))
    return base::errorf("http: ContentLength={} with Body length {}", length, total);
  if (chunked) {
    if (auto r = conn.writeAll(std::span<const char>("0\r\n\r\n", 5)); !r) return r.error();
  }
  return base::Error();
}

}  // namespace

BodySender::BodySender(std::shared_ptr<Conn> conn, RequestBody body, std::string name)
    : conn_(std::move(conn)), body_(std::move(body)) {
  task_ = base::spawn(std::move(name), [this] { run(); });
}

void BodySender::run() {
  base::Error err;
  try {
    err = sendBody(*conn_, body_);
  } catch (const std::exception& e) {
    err = base::errorf("http: request body read failed: {}", e.what());
  } catch (...) {
    err = base::Error::make("http: request body read failed: unknown exception");
  }
  {
    // Recorded before the cut below, so that a reader woken by the cut finds
    // this error rather than only "use of closed network connection".
    std::lock_guard g(mutex_);
    state_.done = true;
    state_.err = err;
    state_.doneAt = Clock::now();
  }
  if (err) {
    // The rest of the body can go nowhere: a closable one is closed, so that
    // its writer stops at once instead of waiting for a reader that is gone.
    body_.close();
    (void)conn_->abort();
  }
}

BodySender::State BodySender::state() const {
  std::lock_guard g(mutex_);
  return state_;
}

base::Error BodySender::failure() const {
  std::lock_guard g(mutex_);
  if (state_.err && !state_.err.is(ErrConnAborted)) return state_.err;
  return base::Error();
}

bool BodySender::succeeded() const {
  std::lock_guard g(mutex_);
  return state_.done && !state_.err;
}

void BodySender::stop() {
  if (!task_.joinable()) return;
  (void)conn_->abort();
  bool running;
  {
    std::lock_guard g(mutex_);
    running = !state_.done;
  }
  if (running) body_.close();  // a read waiting for the caller's body wakes
  task_.join();
}

}  // namespace fenwox::net
