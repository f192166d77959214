/*
 * Wraps libsecp256k1 so that callers pass byte strings and get an empty optional on refusal. The
 * public functions check lengths first, because the library reads fixed-size buffers through bare
 * pointers, then convert its opaque types back to bytes. They share one context, built by the
 * first call that needs it; failing to create, seed or randomise it is a fault, so no work is done
 * without blinding.
 */
#include "common/bitcoin/secp256k1_backend.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <openssl/crypto.h>

#include "base/crypto_rand.h"
#include "base/fault.h"

namespace fenwox::common::bitcoin::secp256k1 {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Randomised once (blinding of the signing multiplication against side
// channels), then only read: libsecp256k1 allows concurrent use of a const
// context.
const secp256k1_context* context() {
  // The initialiser runs once even if several threads arrive together. The context is never
  // destroyed, so the pointer stays valid for the life of the process.
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) base::fault("Couldn't create the secp256k1 context");
    std::array<char, 32> seed{};
    if (auto r = base::readFull(base::cryptoRand(), std::span<char>(seed)); !r) {
      base::fault("Couldn't seed the secp256k1 context: {}", r.error().message());
    }
    if (secp256k1_context_randomize(c, reinterpret_cast<const unsigned char*>(seed.data())) != 1) {
      base::fault("Couldn't randomise the secp256k1 context");
    }
    // The blinding is derived from the seed, so it must not linger on the stack.
    OPENSSL_cleanse(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

UncompressedKey serialize(const secp256k1_pubkey& pub) {
  UncompressedKey out{};
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

}  // namespace

std::optional<UncompressedKey> PublicKey(std::string_view secret) {
  if (secret.size() != 32) return std::nullopt;
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(context(), &pub, bytes(secret)) != 1) return std::nullopt;
  return serialize(pub);
}

std::optional<CompactSignature> SignDigest(std::string_view digest, std::string_view secret,
                                           std::string_view entropy) {
  if (digest.size() != 32 || secret.size() != 32 || entropy.size() != 32) return std::nullopt;
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_sign_recoverable(context(), &sig, bytes(digest), bytes(secret), secp256k1_nonce_function_rfc6979,
                                       bytes(entropy)) != 1) {
    return std::nullopt;
  }
  // rs gets its 64 bytes here because the library writes r and s straight into the string's
  // storage.
  CompactSignature out{std::string(64, '\0'), 0};
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), reinterpret_cast<unsigned char*>(out.rs.data()),
                                                          &out.recid, &sig);
  return out;
}

std::optional<UncompressedKey> Recover(std::string_view digest, std::string_view rs, int recid) {
  // A recid outside 0..3 must be stopped here: libsecp256k1 passes it to its illegal-argument
  // handler, which aborts by default.
  if (digest.size() != 32 || rs.size() != 64 || recid < 0 || recid > 3) return std::nullopt;
  secp256k1_ecdsa_recoverable_signature sig;
  // Parsing refuses r or s not below N; zero values and an x without a curve point are refused by
  // the recovery below.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &sig, bytes(rs), recid) != 1) return std::nullopt;
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(context(), &pub, &sig, bytes(digest)) != 1) return std::nullopt;
  return serialize(pub);
}

}  // namespace fenwox::common::bitcoin::secp256k1
