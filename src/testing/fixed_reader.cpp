/*
 * Hands out the held bytes in order, as many as fit in the buffer; once none are left, reads fail.
 */
#include "testing/fixed_reader.h"

#include <algorithm>

namespace fenwox::testing {

base::Result<size_t> FixedReader::read(std::span<char> buf) {
  if (pos_ == data_.size()) return base::fail(base::errorf("source exhausted"));
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::copy_n(data_.data() + pos_, n, buf.data());
  pos_ += n;
  return n;
}

}  // namespace fenwox::testing
