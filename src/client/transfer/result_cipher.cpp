/*
 * Encrypts bytes with AES-256-OFB, in place. A `ResultCipher` keeps its position in the key stream
 * between calls, so a stream may be cut into pieces anywhere, but they must be applied in order
 * and with one object per stream.
 */
#include "client/transfer/result_cipher.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <vector>

#include "base/fault.h"

namespace fenwox::client {

namespace {

// Fetched once: an implicit fetch on every initialisation costs more than a short result.
const EVP_CIPHER* aes256ofb() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-OFB", nullptr);
  if (c == nullptr) base::fault("OpenSSL has no AES-256-OFB");
  return c;
}

}  // namespace

ResultCipher::ResultCipher(const common::fenwox::Tkey& key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) base::fault("EVP_CIPHER_CTX_new failed");
  const std::array<unsigned char, 16> iv{};
  if (EVP_EncryptInit_ex2(ctx_, aes256ofb(), key.data(), iv.data(), nullptr) != 1) {
    // A constructor that does not complete gets no destructor call, so the context is released
    // here.
    EVP_CIPHER_CTX_free(ctx_);
    base::fault("AES-256-OFB initialisation failed");
  }
}

ResultCipher::~ResultCipher() { EVP_CIPHER_CTX_free(ctx_); }

void ResultCipher::apply(std::span<char> data) {
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  while (!data.empty()) {
    // OpenSSL takes the length as an int, so larger spans go in several calls: 3 GiB takes four.
    int n = static_cast<int>(std::min<size_t>(data.size(), INT_MAX / 2));
    int out = 0;
    if (EVP_EncryptUpdate(ctx_, p, &out, p, n) != 1 || out != n) base::fault("AES-256-OFB update failed");
    p += n;
    data = data.subspan(static_cast<size_t>(n));
  }
}

base::Result<void> encrypt(base::Writer& w, base::Reader& r, const common::fenwox::Tkey& key) {
  ResultCipher cipher(key);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      // The end of the stream is success; other read errors are returned unchanged, with earlier
      // pieces already written.
      if (n.error().is(base::ErrEOF)) return base::ok();
      return base::fail(n.error());
    }
    std::span<char> piece(buf.data(), *n);
    cipher.apply(piece);
    if (auto wr = w.write(piece); !wr) return wr;
  }
}

}  // namespace fenwox::client
