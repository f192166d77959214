/*
 * Produces a multipart body by writing each boundary, header and piece of data directly to the
 * destination. CreatePart does the central work: the form helpers build a header and call it, and
 * it retires the previous part before starting the next. `started_` fixes the boundary and decides
 * whether a delimiter needs a leading line break, while `closed_` stops new parts. Each part has
 * its own small writer, which is switched off once its part is over.
 */
#include "net/message/multipart_writer.h"

#include <cstring>

#include "base/crypto_rand.h"
#include "base/fault.h"
#include "base/format.h"
#include "base/hex.h"

namespace fenwox::net::message {

namespace {

std::string randomBoundary() {
  char bytes[30];
  // Stops with a fault, because a predictable boundary could also occur in the data of a part.
  if (!base::readFull(base::cryptoRand(), bytes)) base::fault("multipart: no random bytes for a boundary");
  return base::hexEncode(std::string_view(bytes, sizeof bytes));
}

// A form name or file name inside a quoted Content-Disposition parameter:
// backslash and double quote are escaped, line breaks percent-encoded so that
// a name can never end the header line.
std::string escapeParam(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The name a"b becomes a\"b, and a single backslash becomes two.
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool validBoundaryText(std::string_view b) {
  // A trailing blank is refused because blanks at the end of a boundary line count as padding.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    auto u = static_cast<unsigned char>(c);
    bool okChar = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                  std::strchr("'()+_,-./:=? ", c) != nullptr;
    if (!okChar) return false;
  }
  return true;
}

}  // namespace

class MultipartWriter::PartWriter : public base::Writer {
 public:
  explicit PartWriter(base::Writer& dst) : dst_(dst) {}
  base::Result<void> write(std::span<const char> data) override {
    // The destination is shared by all parts, so a late write would otherwise land in whichever
    // part is open now.
    if (!active) return base::fail(base::errorf("multipart: can't write to finished part"));
    return dst_.write(data);
  }
  bool active = true;

 private:
  base::Writer& dst_;
};

MultipartWriter::MultipartWriter(base::Writer& dst) : dst_(dst), boundary_(randomBoundary()) {}

MultipartWriter::~MultipartWriter() = default;

base::Result<void> MultipartWriter::SetBoundary(std::string_view boundary) {
  if (started_) return base::fail(base::errorf("multipart: SetBoundary called after write"));
  if (!validBoundaryText(boundary)) return base::fail(base::errorf("multipart: invalid boundary length or character"));
  boundary_ = std::string(boundary);
  return base::ok();
}

std::string MultipartWriter::FormDataContentType() const {
  std::string b = boundary_;
  // A boundary with characters outside a token must be quoted.
  if (b.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos) b = "\"" + b + "\"";
  return "multipart/form-data; boundary=" + b;
}

base::Result<base::Writer*> MultipartWriter::CreatePart(const Header& header) {
  if (closed_) return base::fail(base::errorf("multipart: writer is closed"));
  // Checks every field before anything changes, so a refused header writes nothing and leaves the
  // current part open.
  for (const auto& [name, value] : header.fields()) {
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return base::fail(base::errorf("multipart: invalid header field {}", base::quote(name)));
    }
  }
  if (part_) part_->active = false;
  std::string head;
  head.reserve(boundary_.size() + 128);
  // The line break before a boundary belongs to the delimiter and not to the preceding data. The
  // first delimiter has nothing before it and goes without.
  head += started_ ? "\r\n--" : "--";
  head += boundary_;
  head += "\r\n";
  for (const auto& [name, value] : header.fields()) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  // Set before the write, because even a failed write may have sent part of the boundary.
  started_ = true;
  if (auto r = base::writeString(dst_, head); !r) return base::fail(r.error());
  // Earlier part writers stay allocated (inactive) so that a late write fails cleanly.
  retired_.push_back(std::move(part_));
  part_ = std::make_unique<PartWriter>(dst_);
  return part_.get();
}

base::Result<base::Writer*> MultipartWriter::CreateFormFile(std::string_view fieldname, std::string_view filename) {
  Header h;
  h.set("Content-Disposition",
        "form-data; name=\"" + escapeParam(fieldname) + "\"; filename=\"" + escapeParam(filename) + "\"");
  h.set("Content-Type", "application/octet-stream");
  return CreatePart(h);
}

base::Result<base::Writer*> MultipartWriter::CreateFormField(std::string_view fieldname) {
  Header h;
  h.set("Content-Disposition", "form-data; name=\"" + escapeParam(fieldname) + "\"");
  return CreatePart(h);
}

base::Result<void> MultipartWriter::WriteField(std::string_view fieldname, std::string_view value) {
  auto w = CreateFormField(fieldname);
  if (!w) return base::fail(w.error());
  // The part stays open until the next one starts or Close is called.
  return base::writeString(**w, value);
}

base::Result<void> MultipartWriter::Close() {
  if (closed_) return base::ok();
  // Set before the write, so the closing boundary is attempted at most once.
  closed_ = true;
  if (part_) part_->active = false;
  // Without any parts, the body is just the closing boundary line.
  std::string tail = (started_ ? "\r\n--" : "--") + boundary_ + "--\r\n";
  started_ = true;
  return base::writeString(dst_, tail);
}

}  // namespace fenwox::net::message
