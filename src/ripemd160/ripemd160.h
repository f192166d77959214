// RIPEMD-160: the 160-bit hash of Dobbertin, Bosselaers and Preneel, as a
// streaming digest (20-byte result, 64-byte blocks). Bitcoin addresses hash
// the SHA-256 of a public key with it.
//
// A `Digest` owns its state and is not thread-safe; use one per task. The
// one-shot `Sum160` is a pure function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fenwox::ripemd160 {

inline constexpr size_t Size = 20;
inline constexpr size_t BlockSize = 64;

class Digest {
 public:
  // A digest in its initial state (`New`).
  Digest() { Reset(); }
  static Digest New() { return Digest(); }

  // Back to the initial state.
  void Reset();
  size_t Size() const { return ripemd160::Size; }
  size_t BlockSize() const { return ripemd160::BlockSize; }
  // Feeds more bytes; never fails.
  void Write(std::string_view data);
  // Appends the digest of everything written so far to `prefix` and returns
  // it; the digest's own state is left unchanged, so writing may go on.
  std::string Sum(std::string prefix = {}) const;

 private:
  void block(const uint8_t* p);

  std::array<uint32_t, 5> h_{};
  std::array<uint8_t, 64> buf_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes written in total
};

// RIPEMD-160 of `data` (20 bytes).
std::string Sum160(std::string_view data);

}  // namespace fenwox::ripemd160
