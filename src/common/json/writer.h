// The JSON writer behind every JSON document the node produces.
//
// It writes one document token by token, in the order the caller gives, so a
// record's fields appear in the order they are declared. Strings are escaped
// the way the node's answers require: '"', '\' and control characters by
// backslash escapes, '<', '>' and '&' as \u003c, \u003e and \u0026 (so that a
// document can be embedded in HTML), U+2028 and U+2029 as \u2028 and \u2029,
// and bytes that are not valid UTF-8 as \ufffd (the output is always valid
// JSON). Times are RFC 3339 strings with the zone offset and up to nine
// fractional digits. An empty list is [] because lists are written with
// `beginArray`/`endArray`; there is no way to write a "null list".
//
// The writer appends to its own buffer. Without a sink the caller takes the
// text with `take()`; with a sink (`base::Writer`) the buffer is passed on
// whenever it grows beyond a few KiB and at `finish`, so a long list streams
// out in bounded memory. The first sink error sticks and is returned by
// `finish`. Misuse (a value where a key belongs, unbalanced ends, a second
// top-level value) is a programming error and throws `base::Fault`.
// Thread-safety: a Writer is used by one task at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/time.h"

namespace fenwox::common::json {

class Writer {
 public:
  // Writes into the internal buffer only; take the text with `take()`.
  Writer() = default;
  // Passes the text on to `sink` in pieces (the sink must outlive the writer).
  explicit Writer(base::Writer& sink) : sink_(&sink) {}

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // The key of the next member; only directly inside an object.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& integer(int64_t v);
  Writer& unsignedInteger(uint64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // RFC 3339 text in a JSON string.
  Writer& time(const base::Time& t);
  // An already encoded JSON value, inserted as it stands (the caller vouches
  // that it is one valid JSON value).
  Writer& raw(std::string_view json);

  // Shorthands for a member: key(name) then the value.
  Writer& member(std::string_view name, std::string_view text) { return key(name).string(text); }
  Writer& member(std::string_view name, const char* text) { return key(name).string(text); }
  template <std::integral T>
  Writer& member(std::string_view name, T v) {
    key(name);
    if constexpr (std::is_same_v<T, bool>) {
      return boolean(v);
    } else if constexpr (std::is_signed_v<T>) {
      return integer(v);
    } else {
      return unsignedInteger(v);
    }
  }
  Writer& member(std::string_view name, const base::Time& t) { return key(name).time(t); }

  // A member of any type `writeValue` takes (below).
  template <typename T>
  Writer& field(std::string_view name, const T& value);

  // A list, one `each(writer, element)` call per element; an empty range
  // gives [].
  template <typename Range, typename Fn>
  Writer& array(const Range& range, Fn&& each) {
    beginArray();
    for (const auto& element : range) each(*this, element);
    return endArray();
  }

  // True once one complete top-level value has been written.
  bool complete() const { return done_; }

  // Ends the document with one line feed (the form of every answer of the
  // node) and passes everything to the sink, if any. Faults if the document
  // is incomplete. Returns the first sink error.
  base::Result<void> finish();

  // The text written so far (without a sink: all of it), leaving the buffer empty.
  std::string take();
  // The buffered text.
  const std::string& buffer() const { return out_; }

 private:
  enum class Frame : uint8_t { Object, Array };
  void beforeValue();
  void afterValue();
  void spill();

  base::Writer* sink_ = nullptr;
  base::Error sinkError_;
  std::string out_;
  std::vector<Frame> stack_;
  bool needComma_ = false;
  bool afterKey_ = false;
  bool done_ = false;
  bool finished_ = false;
};

// Writes one value of any of these kinds: texts, integers, booleans, times,
// optional values (null when absent), and types that have a
// `writeJSON(Writer&, const T&)` found by argument-dependent lookup (records,
// Money, enumerations).
template <typename T>
void writeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    w.time(v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (v.has_value()) {
      writeValue(w, *v);
    } else {
      w.null();
    }
  } else {
    writeJSON(w, v);
  }
}

template <typename T>
Writer& Writer::field(std::string_view name, const T& value) {
  key(name);
  writeValue(*this, value);
  return *this;
}

// Appends `text` as a JSON string literal (with the escapes described above).
void appendString(std::string& out, std::string_view text);
// `text` as a JSON string literal.
std::string quoteString(std::string_view text);

}  // namespace fenwox::common::json
