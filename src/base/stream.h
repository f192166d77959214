// Byte streams: Reader, Writer, Closer, Flusher and their adapters.
//
// A `read` fills part of the buffer and returns how many bytes it placed
// (at least one for a non-empty buffer), or an error: ErrEOF at the regular end
// of data, ErrUnexpectedEOF where a stream was cut short, or the failure of
// the source. A `write` writes all bytes or fails. Implementations are not
// thread-safe unless they say so.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fenwox::base {

inline const Error ErrEOF = Error::sentinel("EOF");
inline const Error ErrUnexpectedEOF = Error::sentinel("unexpected EOF");
inline const Error ErrClosedPipe = Error::sentinel("io: read/write on closed pipe");

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> write(std::span<const char> data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<void> close() = 0;
};

class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual Result<void> flush() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

inline Result<void> writeString(Writer& w, std::string_view s) { return w.write(std::span<const char>(s.data(), s.size())); }

// Fills `buf` completely: ErrEOF if the stream ended before the first byte,
// ErrUnexpectedEOF if it ended after some.
Result<void> readFull(Reader& r, std::span<char> buf);

// Reads to the end; fails with `tooLarge` (or a generic error) beyond `limit` bytes.
Result<std::string> readAll(Reader& r, size_t limit = SIZE_MAX);

// Reads at most `limit` bytes, then stops without error (like reading through a limited reader).
Result<std::string> readAtMost(Reader& r, size_t limit);

// Copies until the end of `src`; returns the bytes copied.
Result<uint64_t> copy(Writer& dst, Reader& src);
// Copies exactly `n` bytes; ErrUnexpectedEOF if `src` ends earlier.
Result<uint64_t> copyN(Writer& dst, Reader& src, uint64_t n);

// Reads from a text it does not own.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : data_(s) {}
  Result<size_t> read(std::span<char> buf) override;
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads from a text it owns.
class OwnedStringReader : public Reader {
 public:
  explicit OwnedStringReader(std::string s) : data_(std::move(s)), reader_(data_) {}
  Result<size_t> read(std::span<char> buf) override { return reader_.read(buf); }
  size_t remaining() const { return reader_.remaining(); }

 private:
  std::string data_;
  StringReader reader_;
};

// Appends everything written to a text.
class StringWriter : public Writer {
 public:
  Result<void> write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return ok();
  }
  std::string text;
};

// Accepts and drops everything.
class DiscardWriter : public Writer {
 public:
  Result<void> write(std::span<const char> data) override {
    count += data.size();
    return ok();
  }
  uint64_t count = 0;
};

// Passes on at most `n` bytes of the underlying reader, then reports ErrEOF.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, uint64_t n) : r_(r), left_(n) {}
  Result<size_t> read(std::span<char> buf) override;
  uint64_t remaining() const { return left_; }

 private:
  Reader& r_;
  uint64_t left_;
};

// A buffering reader with look-ahead.
class BufferedReader : public Reader {
 public:
  explicit BufferedReader(Reader& r, size_t size = 64 * 1024) : r_(r), buf_(size) {}
  Result<size_t> read(std::span<char> buf) override;
  // Reads one byte.
  Result<char> readByte();
  // Reads up to and including `delim`; ErrEOF at the end (the rest, if any, is returned first).
  // Fails with `tooLong` after `limit` bytes without the delimiter.
  Result<std::string> readUntil(char delim, size_t limit = SIZE_MAX);
  // Makes at least `n` bytes available (fewer only at the end of data) and returns them without consuming.
  Result<std::string_view> peek(size_t n);
  // The bytes buffered now.
  std::string_view buffered() const { return std::string_view(buf_.data() + start_, end_ - start_); }
  void consume(size_t n) { start_ += n; }

 private:
  Result<void> fill();
  Reader& r_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  Error sticky_;
};

}  // namespace fenwox::base
