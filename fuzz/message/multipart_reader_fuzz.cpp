// Feeds arbitrary bodies to the multipart reader with the boundary "b" (and
// the first byte choosing the read and source step sizes); every part is read
// to its end. The reader must end every walk with an error or the end of the
// parts, within bounded work.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/message/multipart_reader.h"

namespace {

class SteppedReader : public fenwox::base::Reader {
 public:
  SteppedReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  fenwox::base::Result<size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) return fenwox::base::fail(fenwox::base::ErrEOF);
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenwox;
  if (size == 0) return 0;
  size_t step = 1 + (data[0] & 0x0f) * 7;
  size_t readSize = 1 + (data[0] >> 4) * 13;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  SteppedReader src(body, step);
  net::message::MultipartReader r(src, "b", {256, 64});
  std::string buf(readSize, '\0');
  for (int parts = 0; parts < 1000; ++parts) {
    auto p = r.NextPart();
    if (!p) {
      if (p.error().is(base::ErrEOF)) {
        // After the end the walk stays at its end.
        if (r.NextPart().has_value()) __builtin_trap();
      }
      return 0;
    }
    (void)(*p)->FormName();
    (void)(*p)->describe();
    size_t total = 0;
    while (true) {
      auto n = (*p)->read(std::span<char>(buf.data(), buf.size()));
      if (!n) break;
      total += *n;
      if (total > body.size()) __builtin_trap();  // a part cannot hold more than the body
    }
  }
  __builtin_trap();  // more parts than the limit allows
}
