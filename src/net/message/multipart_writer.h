// MultipartWriter: writes a multipart/form-data body part by part.
//
// Everything is written straight through to the destination Writer as it
// comes (nothing is buffered), so a writer task can feed a base::Pipe whose
// reading end is a request body. The boundary is 30 random bytes in
// hexadecimal unless set before the first part. The writer returned by
// `CreatePart`/`CreateFormFile`/`CreateFormField` writes into its part until
// the next part is created or the writer is closed; writing to it afterwards
// fails. Part writers live as long as the MultipartWriter.
// One task; not thread-safe. The destination is not owned and not closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "net/header.h"

namespace fenwox::net::message {

class MultipartWriter {
 public:
  explicit MultipartWriter(base::Writer& dst);
  ~MultipartWriter();
  MultipartWriter(const MultipartWriter&) = delete;
  MultipartWriter& operator=(const MultipartWriter&) = delete;

  const std::string& Boundary() const { return boundary_; }
  // Replaces the random boundary; only before the first part; 1 to 70 bytes
  // of the characters a boundary may hold.
  base::Result<void> SetBoundary(std::string_view boundary);
  // "multipart/form-data; boundary=<boundary>".
  std::string FormDataContentType() const;

  // Starts a part with the given header fields.
  base::Result<base::Writer*> CreatePart(const Header& header);
  // A form-data file part: Content-Disposition with name and filename,
  // Content-Type application/octet-stream.
  base::Result<base::Writer*> CreateFormFile(std::string_view fieldname, std::string_view filename);
  // A form-data field part with the given name.
  base::Result<base::Writer*> CreateFormField(std::string_view fieldname);
  // A field part holding `value`.
  base::Result<void> WriteField(std::string_view fieldname, std::string_view value);
  // Writes the closing boundary; later calls do nothing and succeed.
  base::Result<void> Close();

 private:
  class PartWriter;
  base::Writer& dst_;
  std::string boundary_;
  bool started_ = false;
  bool closed_ = false;
  std::unique_ptr<PartWriter> part_;
  std::vector<std::unique_ptr<PartWriter>> retired_;
};

}  // namespace fenwox::net::message
