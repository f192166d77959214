// The market's trusted account: its key file, and the deposit addresses
// derived from its secret.
//
// The key is generated on first use into its own file (WIF text, mode 0600,
// exclusive creation, directory 0700) and loaded from it afterwards; it is
// never built in. A second process that races to create it loads the file
// the first one wrote.
//
// Each participant's deposit address belongs to a private key derived from
// the trusted secret: HMAC-SHA256(secret, "fenwox deposit address" 0x00
// participant 0x00 counter), with the smallest counter that gives a valid
// secp256k1 scalar. The market can thus recompute every deposit key from the
// one trusted secret and stores no further private key. The derived keys are
// never shown or logged; only their addresses leave this unit.
// Thread-safe after construction (all methods are const).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "common/bitcoin/keypair.h"

namespace fenwox::market {

using common::bitcoin::KeyPairPtr;

// Loads the key at `path`, creating it (and its directory) if there is none.
base::Result<KeyPairPtr> LoadOrCreateTrustedKey(const std::string& path);

class DepositAddresses {
 public:
  explicit DepositAddresses(KeyPairPtr trusted);
  ~DepositAddresses();
  DepositAddresses(const DepositAddresses&) = delete;
  DepositAddresses& operator=(const DepositAddresses&) = delete;

  // The deposit address of `participant` (the same on every call and start).
  base::Result<std::string> AddressFor(std::string_view participant) const;

 private:
  std::string secret_;  // the trusted account's 32-byte secret
};

// True when `text` is a valid Bitcoin address (Base58Check, 20-byte hash).
bool isAddress(std::string_view text);

}  // namespace fenwox::market
