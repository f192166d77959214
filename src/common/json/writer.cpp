/*
 * Builds the text of one JSON document in `out_` while checking that the calls nest properly. A
 * scalar runs `beforeValue`, appends its text and runs `afterValue`; a container splits that pair
 * between its begin and end calls. `stack_` holds the open containers, and from it and a few flags
 * the two hooks derive commas, the end of the document and the moment to spill. `needComma_` is
 * one flag for all levels: opening a container clears it, closing one sets it again for the
 * parent. `finish` comes after the top-level value is complete.
 */
#include "common/json/writer.h"

#include <fmt/format.h>

#include "base/fault.h"
#include "base/utf8.h"

namespace fenwox::common::json {

namespace {

// The buffer is passed to the sink once it holds this much.
constexpr size_t kSpillSize = 16 * 1024;

// Bytes that can be copied as they stand: printable ASCII other than the
// escaped ones. Everything else takes the slow path.
constexpr bool isPlain(unsigned char c) {
  // 0x7f is copied too: JSON demands escapes only for control characters below 0x20.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && isPlain(static_cast<unsigned char>(text[i]))) ++i;
    out.append(text.data() + start, i - start);
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control characters and < > &.
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = base::utf8SequenceLength(text, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

std::string quoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendString(out, text);
  return out;
}

void Writer::beforeValue() {
  if (done_) base::fault("JSON writer: value after the end of the document");
  // Inside an object `key` has already written the comma, so the value just uses up the pending
  // key.
  if (!stack_.empty() && stack_.back() == Frame::Object) {
    if (!afterKey_) base::fault("JSON writer: value without a key inside an object");
    afterKey_ = false;
    return;
  }
  if (needComma_) out_.push_back(',');
}

void Writer::afterValue() {
  if (stack_.empty()) {
    done_ = true;
  } else {
    needComma_ = true;
  }
  // The check comes after a value, so a string is buffered whole, however long, before it can be
  // passed on.
  if (out_.size() >= kSpillSize) spill();
}

void Writer::spill() {
  if (sink_ == nullptr || out_.empty()) return;
  if (!sinkError_) {
    auto r = base::writeString(*sink_, out_);
    if (!r) sinkError_ = r.error();
  }
  // Dropped even after a sink error, so a caller that keeps writing does not pile up text.
  out_.clear();
}

Writer& Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back(Frame::Object);
  needComma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  if (stack_.empty() || stack_.back() != Frame::Object || afterKey_) {
    base::fault("JSON writer: endObject without a matching beginObject");
  }
  out_.push_back('}');
  // The pop comes first so that `afterValue` sees the parent: with none left, the document is
  // done.
  stack_.pop_back();
  afterValue();
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(Frame::Array);
  needComma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  if (stack_.empty() || stack_.back() != Frame::Array) {
    base::fault("JSON writer: endArray without a matching beginArray");
  }
  out_.push_back(']');
  stack_.pop_back();
  afterValue();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (stack_.empty() || stack_.back() != Frame::Object || afterKey_) {
    base::fault("JSON writer: key outside an object");
  }
  if (needComma_) out_.push_back(',');
  appendString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  appendString(out_, text);
  afterValue();
  return *this;
}

Writer& Writer::integer(int64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  afterValue();
  return *this;
}

Writer& Writer::unsignedInteger(uint64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  afterValue();
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  afterValue();
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  afterValue();
  return *this;
}

Writer& Writer::time(const base::Time& t) {
  beforeValue();
  // RFC 3339 text needs no escaping.
  out_.push_back('"');
  out_ += base::formatRFC3339(t);
  out_.push_back('"');
  afterValue();
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  afterValue();
  return *this;
}

base::Result<void> Writer::finish() {
  if (!done_) base::fault("JSON writer: finish before the document is complete");
  if (finished_) base::fault("JSON writer: document finished twice");
  finished_ = true;
  // Added before the spill, so the line feed reaches the sink with the remaining text.
  out_.push_back('\n');
  spill();
  if (sinkError_) return base::fail(sinkError_);
  return base::ok();
}

std::string Writer::take() {
  std::string s = std::move(out_);
  // A moved-from string has an unspecified value; clearing it guarantees an empty buffer.
  out_.clear();
  return s;
}

}  // namespace fenwox::common::json
