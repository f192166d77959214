// Message signatures: signing and verifying a typical market document, next
// to baselines measured in the same run: libsecp256k1's own recoverable
// signing and key recovery called directly on the document's digest (the
// figures the node's paths are held to: verify at most 1.3 x the recovery,
// sign at most 1.5 x the signing), the curve-arithmetic reference, the
// SHA-256 digest of the document, and OpenSSL's ECDSA verification on
// secp256k1 (a reference point only; the node does not use it).
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/crypto_rand.h"
#include "common/bitcoin/keypair.h"
#include "common/bitcoin/signature.h"

namespace {

using fenwox::common::bitcoin::KeyPair;
using fenwox::common::bitcoin::KeyPairPtr;

// Built once on first use and shared by every benchmark here, so all figures refer to the same
// bytes. The opening text is 55 bytes; nine 16-byte blocks bring it to 199, still under 200, so a
// tenth makes the final size 215.
const std::string& document() {
  static const std::string doc = [] {
    std::string d = "BUY bid for article example, price mBTC 1.5, work hash ";
    while (d.size() < 200) d += "0123456789abcdef";
    return d;
  }();
  return doc;
}

// One fixed key for the whole process, which keeps runs comparable. The explicit length 32 makes
// the string exactly the raw key size, whatever byte values the literal holds.
KeyPairPtr benchKey() {
  static const KeyPairPtr key = *KeyPair::FromPrivateKeyRaw(
      std::string("\x3f\x1e\x52\x9a\x07\x66\xd1\xc4\x9b\x20\x5e\x71\x0c\xaa\x43\x18"
                  "\x8d\x02\xf9\x6b\x37\xe4\x50\x1a\xbc\x29\x91\x5d\x66\x0e\x73\x44",
                  32),
      true, 0);
  return key;
}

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

// The signature is made before the loop, so only verification is timed. GetAddress() is called
// inside the loop and its cost is part of the figure.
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

// The curve-arithmetic reference, for comparison.
void BM_ReferenceSignMessage(benchmark::State& state) {
  auto key = benchKey();
  for (auto _ : state) {
    // Takes the private key itself and a random source, where KeyPair's SignMessage needs only the
    // document.
    auto sig = fenwox::common::bitcoin::ReferenceSignMessage(document(), key->ECDSAKey(), true,
                                                             fenwox::base::cryptoRand());
    if (!sig) state.SkipWithError(sig.error().message().c_str());
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceSignMessage)->Unit(benchmark::kMicrosecond);

void BM_ReferenceVerifySignature(benchmark::State& state) {
  auto key = benchKey();
  // Decoded before the loop because the reference takes raw signature bytes. BM_VerifySignature
  // passes the base64 text instead, so the two timed paths start from different inputs.
  std::string sig = *fenwox::base::base64Decode(*key->SignMessage(document()));
  for (auto _ : state) {
    auto r = fenwox::common::bitcoin::ReferenceVerifySignature(document(), key->GetAddress(), sig);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceVerifySignature)->Unit(benchmark::kMicrosecond);

// Creating a context is expensive compared with one signature, so a single one is kept until the
// process ends and shared by the signing and recovery baselines.
const secp256k1_context* benchContext() {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

// Only a view into `s`: the pointer is valid while that string lives and is not resized, so
// callers keep the string in a local variable.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Baseline: libsecp256k1's recoverable signing of the digest, called directly
// (RFC 6979 with 32 bytes of extra data, as the node signs).
void BM_BaselineSecp256k1Sign(benchmark::State& state) {
  std::string digest = fenwox::common::bitcoin::SignatureDigest(document());
  // libsecp256k1 reads exactly 32 key bytes, while a big integer with a small value would give
  // fewer; padding keeps the length fixed.
  std::string secret = fenwox::bitelliptic::paddedBytes(benchKey()->ECDSAKey().D, 32);
  std::string extra(32, '\x5a');
  for (auto _ : state) {
    secp256k1_ecdsa_recoverable_signature sig;
    int ok = secp256k1_ecdsa_sign_recoverable(benchContext(), &sig, bytes(digest), bytes(secret),
                                              secp256k1_nonce_function_rfc6979, bytes(extra));
    if (ok != 1) state.SkipWithError("libsecp256k1 signing failed");
    benchmark::DoNotOptimize(sig);
    // Changes the nonce input, so successive iterations sign with different nonces although key
    // and digest stay the same. The byte starts at 0x5a and comes round to it again after 256
    // iterations.
    extra[0]++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSecp256k1Sign)->Unit(benchmark::kMicrosecond);

// Baseline: libsecp256k1's public-key recovery from the compact signature,
// called directly.
void BM_BaselineSecp256k1Recover(benchmark::State& state) {
  auto key = benchKey();
  std::string digest = fenwox::common::bitcoin::SignatureDigest(document());
  std::string raw = *fenwox::base::base64Decode(*key->SignMessage(document()));
  secp256k1_ecdsa_recoverable_signature sig;
  // The first byte of the decoded signature is a header and the 64 compact bytes follow, hence the
  // + 1. The header is 27 plus the recovery id, plus 4 for a compressed key: 32 gives 5, and & 3
  // leaves id 1. Parsing happens once, outside the timed loop.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(benchContext(), &sig, bytes(raw) + 1, (raw[0] - 27) & 3) !=
      1) {
    state.SkipWithError("libsecp256k1 could not parse the signature");
    return;
  }
  for (auto _ : state) {
    secp256k1_pubkey pub;
    // Times recovery alone: hashing, base64 decoding and any comparison with an address are left
    // out.
    int ok = secp256k1_ecdsa_recover(benchContext(), &pub, &sig, bytes(digest));
    if (ok != 1) state.SkipWithError("libsecp256k1 recovery failed");
    benchmark::DoNotOptimize(pub);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSecp256k1Recover)->Unit(benchmark::kMicrosecond);

// Baseline: the message digest alone (two SHA-256 passes).
void BM_BaselineSignatureDigest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fenwox::common::bitcoin::SignatureDigest(document()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSignatureDigest)->Unit(benchmark::kMicrosecond);

// Baseline: OpenSSL's ECDSA verification of a secp256k1 signature over the digest.
void BM_BaselineOpenSSLVerify(benchmark::State& state) {
  // A fresh random key for each call of this function; the result is null when the OpenSSL build
  // lacks the curve, and the benchmark then reports an error and leaves before its loop.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"),
                                                           EVP_PKEY_free);
  if (!pkey) {
    state.SkipWithError("secp256k1 keys are not available in OpenSSL");
    return;
  }
  std::string digest = fenwox::common::bitcoin::SignatureDigest(document());
  auto dig = reinterpret_cast<const unsigned char*>(digest.data());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> sctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  unsigned char sig[128];
  // Holds the buffer's capacity on entry to EVP_PKEY_sign and the actual length afterwards. A DER
  // signature on a 256-bit curve takes at most 72 bytes, so 128 is enough.
  size_t sigLen = sizeof sig;
  // EVP_PKEY_sign does no hashing of its own, so it is given the finished digest. The && also
  // keeps the required order: initialise, then sign.
  if (EVP_PKEY_sign_init(sctx.get()) != 1 || EVP_PKEY_sign(sctx.get(), sig, &sigLen, dig, digest.size()) != 1) {
    state.SkipWithError("OpenSSL signing failed");
    return;
  }
  // Verification gets its own context, since a context is initialised for one kind of operation.
  // One initialisation serves all iterations, which keeps the setup out of the timing.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY_verify_init(vctx.get());
  for (auto _ : state) {
    int ok = EVP_PKEY_verify(vctx.get(), sig, sigLen, dig, digest.size());
    // OpenSSL returns 0 for a signature that does not match and may return a negative value for
    // other errors, so the test is against 1 rather than for non-zero.
    if (ok != 1) state.SkipWithError("OpenSSL verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineOpenSSLVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
