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
// Signing and verification run on libsecp256k1 (secp256k1_backend.h) with
// exactly the decisions and error texts of the curve-arithmetic reference
// (signature_reference.h): wherever libsecp256k1 refuses, or might decide
// otherwise, the reference decides and words the answer.
//
// All functions are pure apart from the random source of signing and may run
// in parallel. Every verification failure is an error naming the first check
// that failed; none of them is fatal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "bitecdsa/ecdsa.h"
#include "common/bitcoin/signature_reference.h"

namespace fenwox::common::bitcoin {

// The 32-byte digest that a message signature signs.
std::string SignatureDigest(std::string_view message);

// The Base64 signature (88 characters) of `message` by `priv`. A key whose
// public point is not D·G is signed by the reference, with its errors.
base::Result<std::string> SignMessage(std::string_view message, const bitecdsa::PrivateKey& priv, bool compressed,
                                      base::Reader& rand);

// As above for a 32-byte secret known to be in 1..N-1 (a KeyPair's). The
// nonce is RFC 6979's with 32 fresh bytes of `rand` as extra data, so two
// signatures of one message differ; s is always at most N / 2. An error of
// the random source is returned.
base::Result<std::string> SignMessageWithSecret(std::string_view message, std::string_view secret, bool compressed,
                                                base::Reader& rand);

// Decodes standard Base64 (its error is returned unchanged), then VerifySignature.
base::Result<void> VerifySignatureBase64(std::string_view message, std::string_view address,
                                         std::string_view signature);

// Succeeds when the 65-byte signature was made over `message` by the key of `address`.
base::Result<void> VerifySignature(std::string_view message, std::string_view address, std::string_view signature);

}  // namespace fenwox::common::bitcoin
