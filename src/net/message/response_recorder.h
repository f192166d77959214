// ResponseRecorder: a ResponseWriter that keeps the answer in memory, for
// exercising handlers directly in tests.
//
// Records the status (200 when the first write comes before writeHeader), the
// header as it was when sent, the body bytes, the number of flushes and
// whether the handler gave the answer up (abort: status 500 if none was
// sent, later writes fail).
// Not thread-safe.
#pragma once

#include <string>

#include "net/handler.h"

namespace fenwox::net::message {

class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void writeHeader(int status) override {
    if (written_) return;
    written_ = true;
    status_ = status;
    sentHeader_ = header_;
  }
  bool headerWritten() const override { return written_; }
  void abort() override {
    writeHeader(500);
    aborted_ = true;
  }
  base::Result<void> write(std::span<const char> data) override {
    if (aborted_) return base::fail(base::Error::make("answer aborted"));
    writeHeader(200);
    body_.append(data.data(), data.size());
    return base::ok();
  }
  base::Result<void> flush() override {
    if (aborted_) return base::fail(base::Error::make("answer aborted"));
    writeHeader(200);
    ++flushes_;
    return base::ok();
  }

  int status() const { return status_; }
  const Header& sentHeader() const { return sentHeader_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  bool aborted() const { return aborted_; }

 private:
  Header header_;
  Header sentHeader_;
  bool written_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  bool aborted_ = false;
};

}  // namespace fenwox::net::message
