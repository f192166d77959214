/*
 * Keeps one secret key on disk and turns it into a repeatable address for each participant. The
 * key is loaded or created first, then handed to the constructor, which keeps only the raw secret
 * bytes; each address is then recomputed from those bytes with no stored table. A separate check
 * tells whether a text decodes as an address.
 */
#include "market/trusted_key.h"

#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/crypto_rand.h"
#include "base/fault.h"
#include "base/scope_guard.h"
#include "common/bitcoin/address.h"
#include "common/bitcoin/wif.h"
#include "common/identity/identity.h"

namespace fenwox::market {

using common::bitcoin::KeyPair;
namespace identity = common::identity;

namespace {
constexpr uint8_t kAddrVersion = 0;
}

base::Result<KeyPairPtr> LoadOrCreateTrustedKey(const std::string& path) {
  auto loaded = identity::LoadIdentityFrom(path, kAddrVersion);
  if (loaded) return loaded;
  // Only a missing file leads to a new key. Replacing a file that exists but fails to load would
  // change every derived address.
  if (!loaded.error().is(identity::ErrNotExist)) return loaded;

  // "data/m.key" creates "data"; a bare name or "/m.key" has no directory to create.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto r = identity::makeConfigDirs(path.substr(0, slash)); !r) return base::fail(r.error());
  }
  std::string secret(32, '\0');
  base::ScopeGuard wipe([&secret] { OPENSSL_cleanse(secret.data(), secret.size()); });
  if (auto r = base::readFull(base::cryptoRand(), std::span<char>(secret.data(), secret.size())); !r) {
    return base::fail(base::wrap("Error generating random key: {}", r.error()));
  }
  auto key = KeyPair::FromPrivateKeyRaw(secret, true, kAddrVersion);
  if (!key) return base::fail(base::wrap("Error creating key: {}", key.error()));
  // If the reload fails too, the caller gets the save error, not the reload's.
  if (auto r = identity::saveKeyFile(path, **key); !r) {
    // Another process created it a moment ago: that one counts.
    auto again = identity::LoadIdentityFrom(path, kAddrVersion);
    if (again) return again;
    return base::fail(r.error());
  }
  return key;
}

// Gets the raw secret by a round trip through WIF; `trusted` must not be null, and a key without a
// secret throws.
DepositAddresses::DepositAddresses(KeyPairPtr trusted) {
  auto wif = trusted->GetPrivateKeyWIF();
  if (!wif) throw base::Fault("trusted key has no secret");
  base::ScopeGuard wipe([&wif] { OPENSSL_cleanse(wif->data(), wif->size()); });
  auto decoded = common::bitcoin::DecodePrivateKeyWIF(*wif);
  if (!decoded) throw base::Fault("trusted key has no secret");
  secret_ = std::move(decoded->Key);
  OPENSSL_cleanse(decoded->Key.data(), decoded->Key.size());
}

DepositAddresses::~DepositAddresses() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

base::Result<std::string> DepositAddresses::AddressFor(std::string_view participant) const {
  for (uint32_t counter = 0; counter < 1000; ++counter) {
    std::string input = "fenwox deposit address";
    // The zero byte keeps fields apart: without it, participant "a1" with counter 0 and "a" with
    // counter 10 would both end in "a10". Changing this layout changes every address.
    input.push_back('\0');
    input.append(participant);
    input.push_back('\0');
    input.append(std::to_string(counter));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len) == nullptr) {
      return base::fail(base::errorf("deposit key derivation failed"));
    }
    std::string derived(reinterpret_cast<const char*>(out), len);
    OPENSSL_cleanse(out, sizeof out);
    base::ScopeGuard wipe([&derived] { OPENSSL_cleanse(derived.data(), derived.size()); });
    // Almost every 32-byte value is a valid scalar; the rare others take the next counter.
    if (auto key = KeyPair::FromPrivateKeyRaw(derived, true, kAddrVersion); key) return (*key)->GetAddress();
  }
  return base::fail(base::errorf("deposit key derivation failed"));
}

bool isAddress(std::string_view text) {
  // The length limit rejects oversized input before any decoding.
  if (text.empty() || text.size() > 64) return false;
  auto d = common::bitcoin::DecodeBitcoinAddress(text);
  return d && d->Hash.size() == 20;
}

}  // namespace fenwox::market
