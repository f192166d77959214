// ECDSA on the Koblitz curves of bitelliptic: keys, signing with a fresh
// random nonce per signature, and verification.
//
// Keys are plain values that refer to their (immutable, process-lifetime)
// curve; they are never modified after creation and may be shared between
// threads. All functions are pure apart from the random source they are
// given, which must be safe for the calling thread (see base/crypto_rand.h).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include <gmpxx.h>

#include "base/error.h"
#include "base/stream.h"
#include "bitelliptic/bitcurve.h"

namespace fenwox::bitecdsa {

using bitelliptic::BitCurve;

struct PublicKey {
  const BitCurve* Curve = nullptr;
  mpz_class X;
  mpz_class Y;
};

struct PrivateKey {
  PublicKey Public;  // always D·G
  mpz_class D;       // the secret scalar
};

// A random scalar in 1..N-1 from BitSize / 8 + 8 random bytes, or the random
// source's error.
base::Result<mpz_class> randFieldElement(const BitCurve& curve, base::Reader& rand);

// A range check on a scalar, whatever the name says: true exactly when 1 <= k <= N-1.
bool CheckIsOnCurve(const BitCurve& curve, const mpz_class& k);

// The private key with D = k and its point k·G; empty when k is out of range.
std::optional<PrivateKey> GenerateFromPrivateKey(const mpz_class& k, const BitCurve& curve);

// The integer ECDSA derives from a digest: its first (bitlen(N) + 7) / 8
// bytes, shifted right by the bits in excess of bitlen(N).
mpz_class hashToInt(std::string_view hash, const BitCurve& curve);

// (r, s) over `hash`, or the random source's error.
base::Result<std::pair<mpz_class, mpz_class>> Sign(base::Reader& rand, const PrivateKey& priv, std::string_view hash);

// True when (r, s) is a valid signature of `hash` by `pub`.
bool Verify(const PublicKey& pub, std::string_view hash, const mpz_class& r, const mpz_class& s);

}  // namespace fenwox::bitecdsa
