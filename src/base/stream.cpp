/*
 * Implements the read and copy loops and the reader adapters, which rely on a read giving at least
 * one byte or an error. Each loop decides what ErrEOF means to it: success, a clean end or a cut.
 * BufferedReader keeps its unread bytes between start_ and end_ and remembers the first source
 * error in sticky_; buffered bytes are still handed out, but the source is not read again.
 */
#include "base/stream.h"

#include <algorithm>
#include <cstring>

namespace fenwox::base {

Result<void> readFull(Reader& r, std::span<char> buf) {
  size_t done = 0;
  // An empty buffer succeeds without a read, even at the end of data.
  while (done < buf.size()) {
    auto n = r.read(buf.subspan(done));
    if (!n) {
      if (n.error().is(ErrEOF)) return fail(done == 0 ? ErrEOF : ErrUnexpectedEOF);
      return fail(n.error());
    }
    done += *n;
  }
  return ok();
}

Result<std::string> readAll(Reader& r, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      if (n.error().is(ErrEOF)) return out;
      return fail(n.error());
    }
    // Checked before appending, so out never exceeds the limit; exactly limit bytes still pass.
    if (out.size() + *n > limit) return fail(errorf("data larger than {} bytes", limit));
    out.append(buf, *n);
  }
}

Result<std::string> readAtMost(Reader& r, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    // Asking for no more than the remaining allowance leaves later bytes in the reader for its
    // next user.
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = r.read(std::span<char>(buf, want));
    if (!n) {
      if (n.error().is(ErrEOF)) return out;
      return fail(n.error());
    }
    out.append(buf, *n);
  }
  return out;
}

Result<uint64_t> copy(Writer& dst, Reader& src) {
  std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = src.read(buf);
    if (!n) {
      if (n.error().is(ErrEOF)) return total;
      return fail(n.error());
    }
    if (auto w = dst.write(std::span<const char>(buf.data(), *n)); !w) return fail(w.error());
    total += *n;
  }
}

Result<uint64_t> copyN(Writer& dst, Reader& src, uint64_t n) {
  LimitedReader limited(src, n);
  auto copied = copy(dst, limited);
  if (!copied) return copied;
  // The limited reader ends with ErrEOF both at n and when src runs dry, so the count has to tell
  // them apart. With n = 5 and "abc", copy succeeds with 3, and those bytes are already in dst.
  if (*copied < n) return fail(ErrUnexpectedEOF);
  return copied;
}

Result<size_t> StringReader::read(std::span<char> buf) {
  if (pos_ >= data_.size()) return fail(ErrEOF);
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> LimitedReader::read(std::span<char> buf) {
  if (left_ == 0) return fail(ErrEOF);
  if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
  auto n = r_.read(buf);
  if (n) left_ -= *n;
  return n;
}

Result<void> BufferedReader::fill() {
  if (sticky_) return fail(sticky_);
  // Moving the unread bytes to the front frees room behind them, but changes what earlier views
  // from buffered() or peek() point at.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A full buffer counts as success without a read, so a caller looping for more than buf_.size()
  // bytes would never end; peek clips n for this reason.
  if (end_ == buf_.size()) return ok();
  auto n = r_.read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) {
    sticky_ = n.error();
    return fail(sticky_);
  }
  end_ += *n;
  return ok();
}

Result<size_t> BufferedReader::read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (start_ == end_) {
    if (sticky_) return fail(sticky_);
    // Large reads bypass the buffer: no copy through it.
    if (buf.size() >= buf_.size()) {
      auto n = r_.read(buf);
      if (!n) sticky_ = n.error();
      return n;
    }
    if (auto f = fill(); !f) return fail(f.error());
  }
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Result<char> BufferedReader::readByte() {
  while (start_ == end_) {
    if (auto f = fill(); !f) return fail(f.error());
  }
  return buf_[start_++];
}

Result<std::string> BufferedReader::readUntil(char delim, size_t limit) {
  std::string out;
  for (;;) {
    std::string_view have = buffered();
    size_t pos = have.find(delim);
    if (pos != std::string_view::npos) {
      if (out.size() + pos + 1 > limit) return fail(Error::make("line too long"));
      out.append(have.substr(0, pos + 1));
      start_ += pos + 1;
      return out;
    }
    if (out.size() + have.size() > limit) return fail(Error::make("line too long"));
    out.append(have);
    // Everything buffered now sits in out, so the next fill has the whole buffer free.
    start_ = end_;
    if (auto f = fill(); !f) {
      // An unterminated last piece is returned as a success; the next call finds out empty and
      // reports the remembered ErrEOF.
      if (f.error().is(ErrEOF) && !out.empty()) return out;
      return fail(f.error());
    }
  }
}

Result<std::string_view> BufferedReader::peek(size_t n) {
  n = std::min(n, buf_.size());
  while (end_ - start_ < n) {
    if (auto f = fill(); !f) {
      // At the end of data a shorter view is returned. Any other error fails the call, though the
      // bytes read so far stay buffered.
      if (f.error().is(ErrEOF) && end_ > start_) break;
      return fail(f.error());
    }
  }
  return buffered().substr(0, n);
}

}  // namespace fenwox::base
