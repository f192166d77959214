/*
 * Turns single bits into bytes and back by shifting, with n_ tracking the position inside the
 * current byte on both sides.
 */
#include "oxel/remotesync/bits.h"

namespace fenwox::oxel::remotesync {

base::Result<void> bitWriter::WriteBit(bool bit) {
  buf_ = static_cast<uint8_t>(buf_ << 1 | (bit ? 1 : 0));
  if (++n_ < 8) return base::ok();
  n_ = 0;
  char byte = static_cast<char>(buf_);
  auto r = w_.write(std::span<const char>(&byte, 1));
  if (r) return w_.Flush();
  return r;
}

base::Result<void> bitWriter::Flush() {
  // After 3 bits, five zeros follow and the eighth resets n_ to 0; on a byte boundary nothing is
  // written.
  while (n_ != 0) {
    if (auto r = WriteBit(false); !r) return r;
  }
  return base::ok();
}

base::Result<bool> bitReader::ReadBit() {
  if (n_ == 8) n_ = 0;
  if (n_ == 0) {
    auto b = r_.readByte();
    if (!b) return base::fail(b.error());
    b_ = static_cast<uint8_t>(*b);
  }
  bool bit = (b_ >> (7 - n_)) & 1;
  ++n_;
  return bit;
}

}  // namespace fenwox::oxel::remotesync
