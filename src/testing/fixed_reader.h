// FixedReader: a base::Reader over fixed bytes, for code that draws from a
// source of randomness or a stream: it gives the bytes it holds, then fails
// with "source exhausted".
//
// Thread-safety: an object is used by one thread.
#pragma once

#include <span>
#include <string>

#include "base/stream.h"

namespace fenwox::testing {

class FixedReader : public base::Reader {
 public:
  explicit FixedReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace fenwox::testing
