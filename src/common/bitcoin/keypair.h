// KeyPair: the node's Bitcoin identity on secp256k1: the secret, whether the
// public key is used compressed, the ECDSA key, the address version and the
// address derived from them.
//
// A KeyPair is built once by its factories and never modified; it is handed
// out as a shared pointer to const and may sign from any number of threads at
// once (all methods are const and touch no mutable state). The secret is
// wiped when the last owner lets go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "bitecdsa/ecdsa.h"

namespace fenwox::common::bitcoin {

class KeyPair;
using KeyPairPtr = std::shared_ptr<const KeyPair>;

class KeyPair {
 public:
  // From a 32-byte big-endian secret. Fails for a wrong length and for a
  // scalar of 0 or not below the curve order.
  static base::Result<KeyPairPtr> FromPrivateKeyRaw(std::string_view key, bool compressed, uint8_t addrVersion);
  // From a private-key WIF text; decoding errors are returned as they are.
  static base::Result<KeyPairPtr> FromPrivateKeyWIF(std::string_view wif, uint8_t addrVersion);

  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // The Base58Check address text.
  const std::string& GetAddress() const { return address_; }
  // The secret as WIF text. Never log it.
  base::Result<std::string> GetPrivateKeyWIF() const;
  // The Base64 message signature of `message` (see signature.h).
  base::Result<std::string> SignMessage(std::string_view message, base::Reader& rand) const;
  // As above, with the secure random source.
  base::Result<std::string> SignMessage(std::string_view message) const;

  bool Compressed() const { return compressed_; }
  uint8_t AddrVersion() const { return addrVersion_; }
  const bitecdsa::PrivateKey& ECDSAKey() const { return ecdsakey_; }
  // The serialised public key (33 or 65 bytes, as `Compressed` says).
  std::string PublicKeyBytes() const;

 private:
  struct Token {};

 public:
  // Use the factories; the token keeps construction private.
  KeyPair(Token, std::string privKey, bool compressed, bitecdsa::PrivateKey ecdsakey, uint8_t addrVersion,
          std::string address);

 private:
  std::string privKey_;  // 32 bytes, big-endian
  bool compressed_;
  bitecdsa::PrivateKey ecdsakey_;
  uint8_t addrVersion_;
  std::string address_;
};

}  // namespace fenwox::common::bitcoin
