// RequestBody: what a client request sends after its header, and what the
// exchange may do with it.
//
// How it is made fixes its kind, so the exchange never has to guess:
//   - none (the default, or nullptr);
//   - bytes in memory: an owned text (`RequestBody(std::string)`), or a
//     stream over a text (a base::StringReader or base::OwnedStringReader);
//     the length is known, and a small one goes out together with the header
//     in one write, without a task of its own;
//   - a stream (`std::shared_ptr<R>`, R a base::Reader) of a given length or
//     of unknown length (-1: sent chunked), read by a task of the exchange
//     while the answer is already being read;
//   - a closable stream (R is also a base::Closer): as a stream, and closed
//     when the exchange ends before the body was sent. That close comes from
//     another task while a read may be in progress (it is what wakes a read
//     that waits, as on a base::Pipe), so R must allow `close` concurrently
//     with `read`. A stream whose type is only a Reader is never closed.
// Copies share the stream. A RequestBody belongs to one exchange at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/stream.h"

namespace fenwox::net {

class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(std::nullptr_t) {}
  // The bytes of `text`; the length is its size.
  RequestBody(std::string text);
  // A stream; `length` -1 when unknown. A text stream brings its length
  // itself; a Closer is closed as described above.
  template <std::derived_from<base::Reader> R>
  RequestBody(std::shared_ptr<R> stream, int64_t length = -1) {
    if (!stream) return;
    if constexpr (std::derived_from<R, base::StringReader> || std::derived_from<R, base::OwnedStringReader>) {
      length = static_cast<int64_t>(stream->remaining());
      inMemory_ = true;
    }
    if constexpr (std::derived_from<R, base::Closer>) closer_ = std::static_pointer_cast<base::Closer>(stream);
    length_ = length;
    stream_ = std::move(stream);
  }

  // True when nothing is sent: no body, or a known length of 0.
  bool empty() const { return !stream_ || length_ == 0; }
  // The length in bytes; -1 when unknown (sent chunked).
  int64_t length() const { return length_; }
  // True when the bytes are in memory and reading them never waits.
  bool inMemory() const { return inMemory_; }
  // True when the exchange may close the stream (see above).
  bool closable() const { return closer_ != nullptr; }

  // The stream to read (null when none).
  base::Reader* reader() const { return stream_.get(); }
  // Closes a closable stream (from any task, see above); nothing otherwise.
  void close() const;

 private:
  std::shared_ptr<base::Reader> stream_;
  std::shared_ptr<base::Closer> closer_;  // the same object as stream_, when closable
  int64_t length_ = -1;
  bool inMemory_ = false;
};

}  // namespace fenwox::net
