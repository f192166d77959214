/*
 * Turns a raw 32-byte secret or a WIF text into an immutable key whose public point and address
 * are worked out once, up front. The WIF route decodes and then joins the raw route, so one place
 * decides which secrets are valid. Signing and public-key encoding rely on that decision.
 */
#include "common/bitcoin/keypair.h"

#include <openssl/crypto.h>

#include "base/crypto_rand.h"
#include "base/fault.h"
#include "common/bitcoin/address.h"
#include "common/bitcoin/secp256k1_backend.h"
#include "common/bitcoin/signature.h"
#include "common/bitcoin/wif.h"

namespace fenwox::common::bitcoin {

// Checks nothing itself: the arguments must already agree with each other, as FromPrivateKeyRaw
// makes them.
KeyPair::KeyPair(Token, std::string privKey, bool compressed, bitecdsa::PrivateKey ecdsakey, uint8_t addrVersion,
                 std::string address)
    : privKey_(std::move(privKey)),
      compressed_(compressed),
      ecdsakey_(std::move(ecdsakey)),
      addrVersion_(addrVersion),
      address_(std::move(address)) {}

// A plain memset of memory about to be freed may be optimised away; OPENSSL_cleanse is not.
KeyPair::~KeyPair() { OPENSSL_cleanse(privKey_.data(), privKey_.size()); }

base::Result<KeyPairPtr> KeyPair::FromPrivateKeyRaw(std::string_view key, bool compressed, uint8_t addrVersion) {
  // PublicKey also refuses a wrong length, but without saying why. Checking here gives the length
  // its own error and leaves the range as the one cause of an empty point.
  if (key.size() != 32) return base::fail(base::errorf("Invalid key length: {} (extpected 32)", key.size()));
  // libsecp256k1 takes exactly the scalars 1..N-1, as GenerateFromPrivateKey does.
  auto point = secp256k1::PublicKey(key);
  if (!point) return base::fail(base::errorf("Invalid private key: not in the range 1 to the curve order - 1"));
  std::string_view xy(reinterpret_cast<const char*>(point->data()), point->size());
  const auto& curve = bitelliptic::S256();
  bitecdsa::PrivateKey ecdsakey{
      bitecdsa::PublicKey{&curve, bitelliptic::intFromBytes(xy.substr(1, 32)), bitelliptic::intFromBytes(xy.substr(33))},
      bitelliptic::intFromBytes(key)};
  auto pub = EncodePublicKey(ecdsakey.Public.X, ecdsakey.Public.Y, compressed);
  // Both coordinates were read from 32 bytes, so neither can be too long to encode.
  if (!pub) base::fault("Couldn't encode public key of a valid private key: {}", pub.error().message());
  std::string address = PublicKeyToBitcoinAddress(addrVersion, *pub);
  return std::make_shared<const KeyPair>(Token{}, std::string(key), compressed, std::move(ecdsakey), addrVersion,
                                         std::move(address));
}

base::Result<KeyPairPtr> KeyPair::FromPrivateKeyWIF(std::string_view wif, uint8_t addrVersion) {
  auto decoded = DecodePrivateKeyWIF(wif);
  if (!decoded) return base::fail(decoded.error());
  auto kp = FromPrivateKeyRaw(decoded->Key, decoded->Compressed, addrVersion);
  // Wiped only after the factory has made its own copy, and before returning, so that a refused
  // key is cleared too.
  OPENSSL_cleanse(decoded->Key.data(), decoded->Key.size());
  return kp;
}

base::Result<std::string> KeyPair::GetPrivateKeyWIF() const { return EncodePrivateKeyWIF(privKey_, compressed_); }

base::Result<std::string> KeyPair::SignMessage(std::string_view message, base::Reader& rand) const {
  // The secret is valid and ecdsakey_ is its point by construction.
  return SignMessageWithSecret(message, privKey_, compressed_, rand);
}

base::Result<std::string> KeyPair::SignMessage(std::string_view message) const {
  return SignMessage(message, base::cryptoRand());
}

std::string KeyPair::PublicKeyBytes() const {
  // Cannot fail: the point of a valid key has 32-byte coordinates.
  return *EncodePublicKey(ecdsakey_.Public.X, ecdsakey_.Public.Y, compressed_);
}

}  // namespace fenwox::common::bitcoin
