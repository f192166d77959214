/*
 * Wraps OpenSSL's digest interface so that one context serves many hashes: update feeds it, finish
 * returns the digest and resets it, and peek reads the digest so far without disturbing it. A
 * failing library call is passed to fault.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/fault.h"

namespace fenwox::base {

namespace {

const EVP_MD* algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fault("SHA-256 is not available");
  return md;
}

EVP_MD_CTX* newContext() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, algorithm(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    fault("SHA-256 initialisation failed");
  }
  return ctx;
}

void update(EVP_MD_CTX* ctx, std::string_view data) {
  // An empty view may hold a null pointer, and adding nothing leaves the digest unchanged.
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) fault("SHA-256 update failed");
}

// Finishes the digest and readies the context for the next one.
Sha256Digest finish(EVP_MD_CTX* ctx) {
  Sha256Digest digest;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1 || len != digest.size() ||
      EVP_DigestInit_ex(ctx, algorithm(), nullptr) != 1) {
    fault("SHA-256 finalisation failed");
  }
  return digest;
}

}  // namespace

Sha256::Sha256() : ctx_(newContext()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256& Sha256::update(std::string_view data) {
  // The qualifier picks the free function; plain update would find this member.
  base::update(ctx_, data);
  return *this;
}

Sha256Digest Sha256::finish() { return base::finish(ctx_); }

Sha256Digest Sha256::peek() const {
  // Finalising ends a context's stream, so that happens on a copy and ctx_ can take more data.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1) {
    EVP_MD_CTX_free(copy);
    fault("SHA-256 copy failed");
  }
  Sha256Digest digest;
  unsigned int len = 0;
  const bool ok = EVP_DigestFinal_ex(copy, digest.data(), &len) == 1 && len == digest.size();
  EVP_MD_CTX_free(copy);
  if (!ok) fault("SHA-256 finalisation failed");
  return digest;
}

Sha256Digest sha256(std::string_view data) {
  // One context per thread, reused: a one-shot hash then allocates nothing.
  thread_local Sha256 hasher;
  // finish resets the hasher, so the next call on this thread starts from an empty message.
  return hasher.update(data).finish();
}

}  // namespace fenwox::base
