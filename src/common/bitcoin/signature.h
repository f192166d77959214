// Bitcoin signed-message signatures: 65-byte compact ECDSA signatures on
// secp256k1 (header byte, r, s) in Base64, checked against an address alone
// by recovering the signer's public key.
//
// The header is 27 + recid, plus 4 for a compressed key; recid bit 0 is the
// parity of the nonce point's y, bit 1 says its x is r + N. The digest signed
// is Digest256 of 0x18, "Bitcoin Signed Message:\n", VarUInt64Encode of the
// message length (with its one-bit-shift three-byte form, see varint.h) and
// the message.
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

// The 32-byte digest that a message signature signs.
std::string SignatureDigest(std::string_view message);

// The Base64 signature (88 characters) of `message` by `priv`.
base::Result<std::string> SignMessage(std::string_view message, const bitecdsa::PrivateKey& priv, bool compressed,
                                      base::Reader& rand);

// Decodes standard Base64 (its error is returned unchanged), then VerifySignature.
base::Result<void> VerifySignatureBase64(std::string_view message, std::string_view address,
                                         std::string_view signature);

// Succeeds when the 65-byte signature was made over `message` by the key of `address`.
base::Result<void> VerifySignature(std::string_view message, std::string_view address, std::string_view signature);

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
