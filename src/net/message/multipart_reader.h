// MultipartReader: streams the parts of a multipart body (form-data or mixed).
//
// The reader walks its source once, part by part. Each `Part` is itself a
// Reader over that part's content and carries the part's header fields; its
// data is never buffered whole (the reader keeps one fixed buffer), so a part
// of any size streams through in bounded memory. `NextPart` skips what is left
// of the previous part. The end of the parts (the closing boundary) is
// reported as base::ErrEOF; the epilogue after it is not read.
//
// Malformed input is an error, never a hang: a body that ends inside a part or
// before the closing boundary reads base::ErrUnexpectedEOF, a boundary line
// with other text after the boundary is refused, and part headers beyond
// `maxHeaderBytes` or more than `maxParts` parts fail.
//
// The source and the reader belong to one task; not thread-safe. A `Part*`
// stays valid until the next `NextPart` or the reader's destruction.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "net/handler.h"
#include "net/header.h"

namespace fenwox::net::message {

// The request's Content-Type is not multipart/form-data or multipart/mixed.
inline const base::Error ErrNotMultipart = base::Error::sentinel("request Content-Type isn't multipart/form-data");
// The multipart Content-Type has no boundary parameter.
inline const base::Error ErrMissingBoundary = base::Error::sentinel("no multipart boundary param in Content-Type");

struct MultipartLimits {
  size_t maxHeaderBytes = 16 * 1024;  // per part, all header lines together
  size_t maxParts = 1000;             // parts read from one body
};

class MultipartReader;

class Part : public base::Reader {
 public:
  // The part's header fields.
  const Header& header() const { return header_; }
  // The "name" parameter of Content-Disposition when its type is form-data, else "".
  const std::string& FormName() const { return formName_; }
  // The "filename" parameter of Content-Disposition (any disposition type), else "".
  const std::string& FileName() const { return fileName_; }
  // The part's header fields as one line for log lines: "{Name: value, Name: value}".
  std::string describe() const;

  // Reads the part's content; base::ErrEOF at its end.
  base::Result<size_t> read(std::span<char> buf) override;

 private:
  friend class MultipartReader;
  explicit Part(MultipartReader& r) : reader_(r) {}
  MultipartReader& reader_;
  Header header_;
  std::string formName_;
  std::string fileName_;
};

class MultipartReader {
 public:
  // Reads parts separated by `boundary` from `source`, which must outlive the reader.
  MultipartReader(base::Reader& source, std::string boundary, MultipartLimits limits = {});
  // Same, keeping `source` alive for the reader's lifetime.
  MultipartReader(std::shared_ptr<base::Reader> source, std::string boundary, MultipartLimits limits = {});
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, or base::ErrEOF after the last one. Errors are sticky.
  base::Result<Part*> NextPart();

  const std::string& boundary() const { return boundary_; }

 private:
  friend class Part;
  enum class State { start, inPart, betweenParts, done };

  base::Result<size_t> readPartData(std::span<char> buf);
  base::Result<void> fill();
  void scan();
  base::Result<void> skipRest();
  base::Result<void> afterDelimiter(size_t delimLen);
  base::Result<void> readHeader();
  base::Result<void> findFirstBoundary();

  std::shared_ptr<base::Reader> owned_;
  base::Reader& source_;
  std::string boundary_;
  std::string delim_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  std::vector<char> buf_;
  size_t start_ = 0;   // first unread byte in buf_
  size_t end_ = 0;     // end of valid data in buf_
  size_t safe_ = 0;    // bytes from start_ known to belong to the current part
  bool delimAt_ = false;  // a delimiter begins at start_ + safe_
  bool sourceEOF_ = false;
  State state_ = State::start;
  size_t parts_ = 0;
  base::Error err_;
  std::unique_ptr<Part> part_;
};

// Opens a request body as multipart: the Content-Type must be
// multipart/form-data (or multipart/mixed when `allowMixed`) with a boundary.
// Fails with ErrNotMultipart or ErrMissingBoundary (or the media type's parse error).
base::Result<std::unique_ptr<MultipartReader>> NewRequestMultipartReader(const Request& req, bool allowMixed = true,
                                                                         MultipartLimits limits = {});

// The boundary of a multipart Content-Type value, with the same checks.
base::Result<std::string> multipartBoundary(std::string_view contentType, bool allowMixed = true);

}  // namespace fenwox::net::message
