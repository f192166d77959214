// Message signatures: signing and verifying a typical market document, next
// to two baselines measured in the same run: the SHA-256 digest of the same
// document, and OpenSSL's own ECDSA verification on secp256k1 (a reference
// point only; the node does not use it).
#include <openssl/evp.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/crypto_rand.h"
#include "common/bitcoin/keypair.h"
#include "common/bitcoin/signature.h"

namespace {

using fenwox::common::bitcoin::KeyPair;
using fenwox::common::bitcoin::KeyPairPtr;

// The text starts at 55 bytes and grows by 16 until it reaches 200, so ten rounds give 215 bytes.
// The static is built on the first call, and later calls return the same string, so signing,
// verifying and both baselines work on identical input.
const std::string& document() {
  static const std::string doc = [] {
    std::string d = "BUY bid for article example, price mBTC 1.5, work hash ";
    while (d.size() < 200) d += "0123456789abcdef";
    return d;
  }();
  return doc;
}

// A fixed key makes runs comparable. The explicit length of 32 sets the string's size, so a zero
// byte in the literal could not cut it short.
KeyPairPtr benchKey() {
  static const KeyPairPtr key = *KeyPair::FromPrivateKeyRaw(
      std::string("\x3f\x1e\x52\x9a\x07\x66\xd1\xc4\x9b\x20\x5e\x71\x0c\xaa\x43\x18"
                  "\x8d\x02\xf9\x6b\x37\xe4\x50\x1a\xbc\x29\x91\x5d\x66\x0e\x73\x44",
                  32),
      true, 0);
  return key;
}

// The key is fetched before the loop, so building it is not timed.
void BM_SignMessage(benchmark::State& state) {
  auto key = benchKey();
  for (auto _ : state) {
    auto sig = key->SignMessage(document());
    if (!sig) state.SkipWithError(sig.error().message().c_str());
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignMessage)->Unit(benchmark::kMicrosecond);

// The signature is made once before the loop and leaves only verification inside it. GetAddress is
// called in each iteration, so its cost is part of the figure.
void BM_VerifySignature(benchmark::State& state) {
  auto key = benchKey();
  std::string sig = *key->SignMessage(document());
  for (auto _ : state) {
    auto r = fenwox::common::bitcoin::VerifySignatureBase64(document(), key->GetAddress(), sig);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMicrosecond);

// Baseline: the message digest alone (two SHA-256 passes).
void BM_BaselineSignatureDigest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fenwox::common::bitcoin::SignatureDigest(document()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSignatureDigest)->Unit(benchmark::kMicrosecond);

// Baseline: OpenSSL's ECDSA verification of a secp256k1 signature over the digest.
void BM_BaselineOpenSSLVerify(benchmark::State& state) {
  // Returns null if the library cannot make a key on this curve. The smart pointers release the
  // key and both contexts on the early returns too.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"),
                                                           EVP_PKEY_free);
  if (!pkey) {
    state.SkipWithError("secp256k1 keys are not available in OpenSSL");
    return;
  }
  // EVP_PKEY_sign does not hash its input, so it gets the finished digest. dig points into this
  // string, which must outlive the timed loop.
  std::string digest = fenwox::common::bitcoin::SignatureDigest(document());
  auto dig = reinterpret_cast<const unsigned char*>(digest.data());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> sctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  unsigned char sig[128];
  // Goes in as the buffer's capacity and comes back as the signature's real length, which
  // verification needs.
  size_t sigLen = sizeof sig;
  if (EVP_PKEY_sign_init(sctx.get()) != 1 || EVP_PKEY_sign(sctx.get(), sig, &sigLen, dig, digest.size()) != 1) {
    state.SkipWithError("OpenSSL signing failed");
    return;
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  // One initialisation serves repeated verifications with the same context, so setup stays out of
  // the timing.
  EVP_PKEY_verify_init(vctx.get());
  for (auto _ : state) {
    // Only 1 means a valid signature; 0 is a mismatch and a negative value an error, so a plain
    // truth test would accept errors.
    int ok = EVP_PKEY_verify(vctx.get(), sig, sigLen, dig, digest.size());
    if (ok != 1) state.SkipWithError("OpenSSL verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineOpenSSLVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
