// The libsecp256k1 backend of message signatures: key derivation, recoverable
// signing and public-key recovery on secp256k1, over raw bytes.
//
// These are the fast primitives under SignMessage, VerifySignature and
// KeyPair; they decide nothing about texts or errors (their callers fall back
// to the curve-arithmetic code for that). One process-wide libsecp256k1
// context is created and randomised on first use behind a thread-safe
// one-time initialisation and is only read afterwards, so every function may
// run on any number of threads at once.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace fenwox::common::bitcoin::secp256k1 {

// A public key as 0x04, x, y (32 bytes each, big-endian).
using UncompressedKey = std::array<unsigned char, 65>;

// The public key of a 32-byte big-endian secret; empty when the secret is 0
// or not below the curve order.
std::optional<UncompressedKey> PublicKey(std::string_view secret);

struct CompactSignature {
  std::string rs;  // r and s, 32 big-endian bytes each; s is at most N / 2
  int recid;       // 0..3: bit 0 the parity of R's y, bit 1 that R's x is r + N
};

// Signs a 32-byte digest with a valid 32-byte secret. The nonce is RFC 6979's
// over secret, digest and the 32 bytes of `entropy`, so fresh entropy gives a
// fresh nonce. Empty only for an invalid secret.
std::optional<CompactSignature> SignDigest(std::string_view digest, std::string_view secret,
                                           std::string_view entropy);

// The public key that (r, s) with recid verifies for the 32-byte digest.
// Empty where libsecp256k1 refuses: r or s zero or not below N, recid 2 or 3
// with r + N not below P, an x that is no curve point, or the point at
// infinity. High s is accepted as it is.
std::optional<UncompressedKey> Recover(std::string_view digest, std::string_view rs, int recid);

}  // namespace fenwox::common::bitcoin::secp256k1
