// Message signatures on the curve-arithmetic unit (bitelliptic, bitecdsa):
// the reference implementation of signing, verification and public-key
// recovery (see signature.h for the format).
//
// Its decisions and error texts are the system's: the fast path of
// signature.h reproduces them, and falls back to these functions wherever
// libsecp256k1 refuses or might decide otherwise. Slow (plain big-integer
// arithmetic); nothing on a hot path calls it directly.
//
// All functions are pure apart from the random source of signing and may run
// in parallel. Every verification failure is an error naming the first check
// that failed; none of them is fatal.
#pragma once

#include <string>
#include <string_view>

#include <gmpxx.h>

#include "base/error.h"
#include "base/stream.h"
#include "bitecdsa/ecdsa.h"
#include "bitelliptic/bitcurve.h"

namespace fenwox::common::bitcoin {

// Returned when no recid reproduces the signer's key; compare with `is`.
inline const base::Error ErrCouldntSignMessage = base::Error::sentinel("Couldn't sign message");

// The Base64 signature (88 characters) of `message` by `priv`, with a random
// nonce of bitecdsa::Sign; the header's recid is the first of 0..3 whose
// recovery gives priv.Public.
base::Result<std::string> ReferenceSignMessage(std::string_view message, const bitecdsa::PrivateKey& priv,
                                               bool compressed, base::Reader& rand);

// Succeeds when the 65-byte signature was made over `message` by the key of
// `address`: recovers the key, runs a full ECDSA verification with it, then
// compares the address.
base::Result<void> ReferenceVerifySignature(std::string_view message, std::string_view address,
                                            std::string_view signature);

// The public point that, with (r, s), verifies for `digest`.
base::Result<bitelliptic::Point> RecoverPubKeyFromSignature(const mpz_class& r, const mpz_class& s,
                                                            std::string_view digest, const bitelliptic::BitCurve& curve,
                                                            unsigned recid);

// The curve point with x-coordinate x whose y has the wanted parity.
base::Result<bitelliptic::Point> uncompressPoint(const mpz_class& x, const bitelliptic::BitCurve& curve,
                                                 bool wantEven);

// The Legendre symbol of a modulo the odd prime p: 0, 1 or -1.
int legendre(const mpz_class& a, const mpz_class& p);

// A square root of a modulo the prime p (a^((p+1)/4) when p ≡ 3 mod 4, which
// is not checked to be a root; Tonelli–Shanks when 8 divides p - 1). p ≡ 5
// mod 8 is not supported and throws a Fault, as do the impossible cases.
base::Result<mpz_class> sqrtMod(const mpz_class& a, const mpz_class& p);

}  // namespace fenwox::common::bitcoin
