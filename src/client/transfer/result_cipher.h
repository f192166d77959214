// Result encryption: AES-256 in OFB mode with an all-zero initialisation
// vector, through OpenSSL's EVP interface. The ciphertext has exactly the
// length of the plaintext, with no header, padding or tag; OFB is its own
// inverse, so the same construction decrypts. Each sell draws its own key,
// so the fixed vector never repeats under one key.
//
// `ResultCipher` is a key stream applied in place to successive pieces of
// one stream; it belongs to one task. `encrypt` streams a whole source into
// a sink through a fixed buffer, never holding the data whole.
#pragma once

#include <span>

#include <openssl/types.h>

#include "base/error.h"
#include "base/stream.h"
#include "common/fenwox/values.h"

namespace fenwox::client {

class ResultCipher {
 public:
  explicit ResultCipher(const common::fenwox::Tkey& key);
  ~ResultCipher();
  ResultCipher(const ResultCipher&) = delete;
  ResultCipher& operator=(const ResultCipher&) = delete;

  // XORs `data` with the next bytes of the key stream.
  void apply(std::span<char> data);

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Copies all of `r` into `w` through the key stream of `key`; returns the
// first read or write error (none at the end of `r`).
base::Result<void> encrypt(base::Writer& w, base::Reader& r, const common::fenwox::Tkey& key);

}  // namespace fenwox::client
