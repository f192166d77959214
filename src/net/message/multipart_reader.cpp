/*
 * Splits a multipart body into parts while streaming it through one fixed buffer. NextPart drives
 * a small state machine: it finds the first boundary or skips the rest of the current part,
 * consumes the boundary line, reads the header fields and hands out the Part, whose read calls
 * come back to readPartData. fill adds source bytes and scan then works out how many of them
 * belong to the part, so the two go together while content is being read. Failures are stored in
 * err_ and returned by later calls, whereas the normal end of a part or of the body is not stored.
 */
#include "net/message/multipart_reader.h"

#include <algorithm>
#include <cstring>

#include "net/message/media_type.h"

namespace fenwox::net::message {

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kMaxBoundary = 70;  // the longest boundary a sender may use

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts 1 to 70 characters; a space may occur inside the boundary but not as its last character.
bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary) return false;
  for (char c : b) {
    auto u = static_cast<unsigned char>(c);
    bool okChar = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                  std::strchr("'()+_,-./:=? ", c) != nullptr;
    if (!okChar) return false;
  }
  return b.back() != ' ';
}

}  // namespace

std::string Part::describe() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : header_.fields()) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    out += value;
  }
  out += "}";
  return out;
}

base::Result<size_t> Part::read(std::span<char> buf) { return reader_.readPartData(buf); }

// delim_ is built from boundary_, which works because boundary_ is declared first in the class and
// so is initialised first. A constructor has no result to return, so a bad boundary is put in err_
// and surfaces at the first NextPart.
MultipartReader::MultipartReader(base::Reader& source, std::string boundary, MultipartLimits limits)
    : source_(source), boundary_(std::move(boundary)), delim_("\r\n--" + boundary_), limits_(limits) {
  if (!validBoundary(boundary_)) err_ = base::errorf("multipart: invalid boundary");
  // The buffer holds a whole part header plus a delimiter, so a header line
  // is always found inside it.
  buf_.resize(std::max(kBufferSize, limits_.maxHeaderBytes + delim_.size() + 16));
}

MultipartReader::MultipartReader(std::shared_ptr<base::Reader> source, std::string boundary, MultipartLimits limits)
    : MultipartReader(*source, std::move(boundary), limits) {
  // `source` must not be null, as it is dereferenced before this line. Moving the pointer leaves
  // the object in place, so source_ stays valid.
  owned_ = std::move(source);
}

MultipartReader::~MultipartReader() = default;

// Moves the unread bytes to the front of the buffer, then does one read into the free space behind
// them. Views into buf_ are stale afterwards, so callers rebuild theirs. safe_ and delimAt_
// survive the move because they count from start_, but they do not cover the new bytes until scan
// runs.
base::Result<void> MultipartReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    err_ = base::errorf("multipart: buffer full");  // cannot happen with the sizes above
    return base::fail(err_);
  }
  auto n = source_.read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) {
    // The end of the source is not a failure here: buffered bytes may still hold the rest of the
    // body, so each caller decides whether the end came too early.
    if (n.error().is(base::ErrEOF)) {
      sourceEOF_ = true;
      return base::ok();
    }
    err_ = n.error();
    return base::fail(err_);
  }
  end_ += *n;
  return base::ok();
}

// Finds where the current part's data ends within the buffered bytes: either
// a complete delimiter, or a tail that might be the start of one.
void MultipartReader::scan() {
  const char* data = buf_.data() + start_;
  const size_t len = end_ - start_;
  const size_t dlen = delim_.size();
  // Every delimiter starts with '\r': memchr finds the candidates at memory
  // speed, and only those are compared.
  size_t p = 0;
  // With the delimiter "\r\n--b", the buffered bytes "ab\r\n-" give safe_ = 2 and delimAt_ =
  // false: "ab" can be handed out, while the last three bytes wait for more input. A '\r' that
  // does not match is plain content and the search moves on by one.
  while (p < len) {
    const void* cr = std::memchr(data + p, '\r', len - p);
    if (cr == nullptr) break;
    p = static_cast<size_t>(static_cast<const char*>(cr) - data);
    size_t avail = len - p;
    if (avail >= dlen) {
      if (std::memcmp(data + p, delim_.data(), dlen) == 0) {
        safe_ = p;
        delimAt_ = true;
        return;
      }
    } else if (std::memcmp(data + p, delim_.data(), avail) == 0) {
      // Possibly the start of a delimiter that the next read completes.
      safe_ = p;
      delimAt_ = false;
      return;
    }
    ++p;
  }
  safe_ = len;
  delimAt_ = false;
}

// Hands out at most the safe_ bytes already buffered, so a read may return less than `buf` holds.
// Only when none are left does it look at the delimiter, then at the end of the source, and then
// refill.
base::Result<size_t> MultipartReader::readPartData(std::span<char> buf) {
  if (err_) return base::fail(err_);
  if (state_ != State::inPart) return base::fail(base::ErrEOF);
  if (buf.empty()) return size_t{0};
  while (true) {
    if (safe_ > 0) {
      size_t n = std::min(safe_, buf.size());
      std::memcpy(buf.data(), buf_.data() + start_, n);
      start_ += n;
      safe_ -= n;
      return n;
    }
    // This end is not kept in err_, so NextPart can still move on to the following part.
    if (delimAt_) return base::fail(base::ErrEOF);
    // The source is used up and no delimiter followed, so held-back bytes that looked like the
    // start of one are never delivered.
    if (sourceEOF_) {
      err_ = base::ErrUnexpectedEOF;
      return base::fail(err_);
    }
    if (auto r = fill(); !r) return base::fail(r.error());
    scan();
  }
}

// Drops content up to the next delimiter and leaves start_ on its first byte, where afterDelimiter
// expects it.
base::Result<void> MultipartReader::skipRest() {
  while (true) {
    if (err_) return base::fail(err_);
    start_ += safe_;
    safe_ = 0;
    if (delimAt_) return base::ok();
    if (sourceEOF_) {
      err_ = base::ErrUnexpectedEOF;
      return base::fail(err_);
    }
    if (auto r = fill(); !r) return base::fail(r.error());
    scan();
  }
}

// After a boundary: "--" closes the body; otherwise optional blanks and the
// line end must follow.
base::Result<void> MultipartReader::afterDelimiter(size_t delimLen) {
  start_ += delimLen;
  safe_ = 0;
  delimAt_ = false;
  size_t pos = 0;
  while (true) {
    while (end_ - start_ < pos + 2 && !sourceEOF_) {
      if (auto r = fill(); !r) return base::fail(r.error());
    }
    std::string_view rest(buf_.data() + start_, end_ - start_);
    // Tested only directly behind the boundary: "--b--" closes the body, while "--b --" is a
    // malformed line.
    if (pos == 0 && rest.starts_with("--")) {
      start_ += 2;
      state_ = State::done;
      return base::ok();
    }
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
    // Limits the run of blanks, so that a line of endless padding fails before it can fill the
    // buffer.
    if (pos > limits_.maxHeaderBytes) {
      err_ = base::errorf("multipart: malformed boundary line");
      return base::fail(err_);
    }
    // The line end is not fully buffered yet. With " \r", pos is 1 and the '\n' may come with the
    // next read; pos is kept, so blanks already passed are not checked again.
    if (pos >= rest.size() || (rest[pos] == '\r' && pos + 1 >= rest.size())) {
      if (sourceEOF_) {
        err_ = base::ErrUnexpectedEOF;
        return base::fail(err_);
      }
      if (auto r = fill(); !r) return base::fail(r.error());
      continue;
    }
    if (rest.substr(pos).starts_with("\r\n")) {
      start_ += pos + 2;
    } else if (rest[pos] == '\n') {
      start_ += pos + 1;
    } else {
      err_ = base::errorf("multipart: malformed boundary line");
      return base::fail(err_);
    }
    state_ = State::betweenParts;
    return base::ok();
  }
}

base::Result<void> MultipartReader::findFirstBoundary() {
  std::string_view dash(delim_.data() + 2, delim_.size() - 2);  // "--" + boundary
  // The first boundary may open the body with no line break before it, so enough bytes are
  // gathered to compare it without the leading "\r\n" of delim_.
  while (end_ - start_ < dash.size() && !sourceEOF_) {
    if (auto r = fill(); !r) return base::fail(r.error());
  }
  if (std::string_view(buf_.data() + start_, end_ - start_).starts_with(dash)) return afterDelimiter(dash.size());
  // A preamble comes first; it ends at the first delimiter.
  scan();
  if (auto r = skipRest(); !r) {
    if (r.error().is(base::ErrUnexpectedEOF)) {
      // Replaces the plain error with a clearer message; wrapping keeps is(ErrUnexpectedEOF) true
      // for callers.
      err_ = base::Error::wrapping("multipart: no boundary found before the end of the body", base::ErrUnexpectedEOF);
    }
    return base::fail(err_);
  }
  return afterDelimiter(delim_.size());
}

// Reads lines up to the blank one that ends the header. The same Part object serves the whole
// body, so its fields are cleared first. `total` counts whole lines including their line ends and
// is held to maxHeaderBytes.
base::Result<void> MultipartReader::readHeader() {
  part_->header_ = Header();
  part_->formName_.clear();
  part_->fileName_.clear();
  size_t total = 0;
  auto tooLarge = [&] {
    err_ = base::errorf("multipart: part header larger than {} bytes", limits_.maxHeaderBytes);
    return base::fail(err_);
  };
  std::string lastName;
  while (true) {
    std::string_view data(buf_.data() + start_, end_ - start_);
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      // An unfinished line counts as well, so a header without any '\n' is stopped at the limit
      // instead of being buffered further.
      if (total + data.size() > limits_.maxHeaderBytes) return tooLarge();
      if (sourceEOF_) {
        err_ = base::ErrUnexpectedEOF;
        return base::fail(err_);
      }
      if (auto r = fill(); !r) return base::fail(r.error());
      continue;
    }
    total += nl + 1;
    if (total > limits_.maxHeaderBytes) return tooLarge();
    std::string_view line = data.substr(0, nl);
    start_ += nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded continuation of the previous field.
      if (lastName.empty()) {
        err_ = base::errorf("multipart: malformed part header line");
        return base::fail(err_);
      }
      // The continuation belongs to the last value of the field: "A: 1" followed by " 2" becomes
      // "1 2". The field is removed and all its values are added again in their old order.
      auto values = part_->header_.values(lastName);
      std::string joined = values.back() + " " + std::string(trimBlanks(line));
      values.back() = joined;
      part_->header_.del(lastName);
      for (const auto& v : values) part_->header_.add(lastName, v);
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    // A line without a colon yields an empty name and fails here, so `colon` is a real position in
    // the code below.
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
      err_ = base::errorf("multipart: malformed part header line");
      return base::fail(err_);
    }
    lastName = std::string(name);
    part_->header_.add(name, trimBlanks(line.substr(colon + 1)));
  }
  // A disposition that does not parse leaves both names empty and does not fail the part.
  if (auto cd = ParseMediaType(part_->header_.get("Content-Disposition"))) {
    if (cd->type == "form-data") part_->formName_ = cd->param("name");
    part_->fileName_ = cd->param("filename");
  }
  return base::ok();
}

base::Result<Part*> MultipartReader::NextPart() {
  if (err_) return base::fail(err_);
  if (state_ == State::done) return base::fail(base::ErrEOF);
  if (state_ == State::start) {
    if (auto r = findFirstBoundary(); !r) return base::fail(r.error());
  } else if (state_ == State::inPart) {
    if (auto r = skipRest(); !r) return base::fail(r.error());
    if (auto r = afterDelimiter(delim_.size()); !r) return base::fail(r.error());
  }
  // Checked again because the boundary just consumed may have been the closing one. It comes
  // before the part limit, so a body with exactly maxParts parts still ends normally.
  if (state_ == State::done) return base::fail(base::ErrEOF);
  if (parts_ >= limits_.maxParts) {
    err_ = base::errorf("multipart: more than {} parts", limits_.maxParts);
    return base::fail(err_);
  }
  if (!part_) part_.reset(new Part(*this));
  if (auto r = readHeader(); !r) return base::fail(r.error());
  ++parts_;
  state_ = State::inPart;
  // Part content may already be in the buffer behind the header. Without this scan, readPartData
  // would see no safe bytes and, once the source has ended, report a truncated body.
  scan();
  return part_.get();
}

base::Result<std::string> multipartBoundary(std::string_view contentType, bool allowMixed) {
  auto mt = ParseMediaType(contentType);
  if (!mt) return base::fail(ErrNotMultipart);
  if (mt->type != "multipart/form-data" && !(allowMixed && mt->type == "multipart/mixed")) {
    return base::fail(ErrNotMultipart);
  }
  std::string boundary = mt->param("boundary");
  if (boundary.empty()) return base::fail(ErrMissingBoundary);
  if (!validBoundary(boundary)) return base::fail(base::errorf("multipart: invalid boundary parameter"));
  return boundary;
}

base::Result<std::unique_ptr<MultipartReader>> NewRequestMultipartReader(const Request& req, bool allowMixed,
                                                                         MultipartLimits limits) {
  auto boundary = multipartBoundary(req.header.get("Content-Type"), allowMixed);
  if (!boundary) return base::fail(boundary.error());
  // The constructor used below dereferences the body pointer, so a request without one has to stop
  // here.
  if (!req.body) return base::fail(base::errorf("missing form body"));
  return std::make_unique<MultipartReader>(req.body, std::move(*boundary), limits);
}

}  // namespace fenwox::net::message
