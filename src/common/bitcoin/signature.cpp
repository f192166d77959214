#include "common/bitcoin/signature.h"

#include <array>
#include <optional>

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/sha256.h"
#include "common/bitcoin/address.h"
#include "common/bitcoin/secp256k1_backend.h"
#include "common/bitcoin/varint.h"

namespace fenwox::common::bitcoin {

using bitelliptic::intFromBytes;
using bitelliptic::paddedBytes;

namespace {

// The first byte, 0x18 = 24, is the length of the text after it. The literal is split because B is
// a hex digit and would otherwise become part of the escape.
constexpr std::string_view kMagic = "\x18" "Bitcoin Signed Message:\n";

// The one case where a key that libsecp256k1 recovers fails the reference's
// second verification. That verification adds P1 = u1·G and P2 = u2·Q
// (u1 = e/s, u2 = r/s) and, having no doubling case, rejects P1 and P2 with
// one x-coordinate. For a recovered Q = (s·R − e·G)/r the sum is always R,
// whose x is r (mod N), so it accepts every other recovered key; P1 = P2
// means R = 2·u1·G, which is r·Q = e·G, i.e. Q = (e/r)·G (P1 = −P2 would make
// R infinite). With e ≡ 0 (mod N) there is no P1 and no rejection.
bool failsSecondVerification(std::string_view digest, std::string_view r,
                             const secp256k1::UncompressedKey& q) {
  const mpz_class& n = bitelliptic::S256().N;
  mpz_class rInv;
  mpz_class rv = intFromBytes(r);
  if (mpz_invert(rInv.get_mpz_t(), rv.get_mpz_t(), n.get_mpz_t()) == 0) return true;  // not recovered then
  mpz_class c = intFromBytes(digest) * rInv;
  mpz_mod(c.get_mpz_t(), c.get_mpz_t(), n.get_mpz_t());
  if (c == 0) return false;
  auto degenerate = secp256k1::PublicKey(paddedBytes(c, 32));
  return degenerate && *degenerate == q;
}

}  // namespace

std::string SignatureDigest(std::string_view message) {
  std::string prefix(kMagic);
  prefix += VarUInt64Encode(message.size());
  // Hashed in pieces, so that a long message is hashed where it lies.
  base::Sha256Digest inner = base::Sha256().update(prefix).update(message).finish();
  return base::digestBytes(base::sha256({reinterpret_cast<const char*>(inner.data()), inner.size()}));
}

base::Result<std::string> SignMessage(std::string_view message, const bitecdsa::PrivateKey& priv, bool compressed,
                                      base::Reader& rand) {
  // The reference searches for the recid that recovers priv.Public; libsecp256k1
  // reports the one of D·G. They agree exactly when priv.Public is D·G.
  const auto& curve = bitelliptic::S256();
  if (priv.D > 0 && priv.D < curve.N) {
    std::string secret = paddedBytes(priv.D, 32);
    auto pub = secp256k1::PublicKey(secret);
    std::optional<base::Result<std::string>> sig;
    if (pub && std::string_view(reinterpret_cast<const char*>(pub->data()), pub->size()) ==
                   curve.Marshal(priv.Public.X, priv.Public.Y)) {
      sig = SignMessageWithSecret(message, secret, compressed, rand);
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    if (sig) return *sig;
  }
  return ReferenceSignMessage(message, priv, compressed, rand);
}

base::Result<std::string> SignMessageWithSecret(std::string_view message, std::string_view secret, bool compressed,
                                                base::Reader& rand) {
  std::array<char, 32> entropy{};
  if (auto r = base::readFull(rand, std::span<char>(entropy)); !r) return base::fail(r.error());
  auto sig = secp256k1::SignDigest(SignatureDigest(message), secret, {entropy.data(), entropy.size()});
  if (!sig) return base::fail(ErrCouldntSignMessage);
  // libsecp256k1's recid is the only one that recovers D·G, so it is the one
  // the reference's search over 0..3 would find.
  std::string raw = std::string(1, static_cast<char>(27 + sig->recid + (compressed ? 4 : 0))) + sig->rs;
  return base::base64Encode(raw);
}

base::Result<void> VerifySignatureBase64(std::string_view message, std::string_view address,
                                         std::string_view signature) {
  auto sig = base::base64Decode(signature);
  if (!sig) return base::fail(sig.error());
  return VerifySignature(message, address, *sig);
}

base::Result<void> VerifySignature(std::string_view message, std::string_view address, std::string_view signature) {
  if (signature.size() != 65) return ReferenceVerifySignature(message, address, signature);
  auto decoded = DecodeBitcoinAddress(address);
  if (!decoded) return base::fail(decoded.error());
  auto v = static_cast<uint8_t>(static_cast<uint8_t>(signature[0]) - 27);
  int recid = v & 3;
  bool compressed = v > 3;
  std::string digest = SignatureDigest(message);
  // Every refusal of libsecp256k1 (r or s zero or not below N, r + N not
  // below P, no curve point at x, infinity) is one of the reference's, which
  // words it. High s is accepted by both.
  auto q = secp256k1::Recover(digest, signature.substr(1), recid);
  if (!q || failsSecondVerification(digest, signature.substr(1, 32), *q)) {
    return ReferenceVerifySignature(message, address, signature);
  }
  std::string pub = compressed ? std::string(1, static_cast<char>(0x02 | ((*q)[64] & 1))) +
                                     std::string(reinterpret_cast<const char*>(q->data() + 1), 32)
                               : std::string(reinterpret_cast<const char*>(q->data()), q->size());
  // The text is compared, as in the reference: a non-canonical text of the
  // same bytes does not match.
  if (PublicKeyToBitcoinAddress(decoded->Version, pub) != address) {
    return base::fail(base::errorf("Signature doesn't match document {}", base::quote(message)));
  }
  return base::ok();
}

}  // namespace fenwox::common::bitcoin
