// The signed documents about accounts: a participant's request for a deposit
// address (`DepositAddressRequest`), the trusted account's signed answer
// (`DepositAddressMessage`), participants' relations to each other
// (`Relation`) and booked deposits (`Deposit`).
//
// The deposit-address documents are the record's form values without
// "signature", encoded with names in ascending byte order and every "+" then
// written as "%20" (a plus sign in a value is already %2B), so a request
// reads nonce=n%201&participant=A&signer=S. `SignWith` sets `Signer` before
// signing because the signer is part of the signed text. `VerifyWith` takes
// the expected signer: for a deposit-address message that is the trusted
// account, never the message's own `Signer`.
// Relation document: enabled=<true|false>&nonce=..&source=..&target=..&type=<trusts|worksfor>;
// deposit document: account=..&amount=..&nonce=..&ref=..&type=<number>&uid=..;
// their text values pass through `normalize` (documents.h).
// Plain values; thread-safe as values are. Signing reads the given random
// source, which must then not be shared without its own guarantee.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/form_values.h"
#include "base/stream.h"
#include "base/time.h"
#include "common/bitcoin/keypair.h"
#include "common/fenwox/enums.h"
#include "common/money/money.h"

namespace fenwox::common::fenwox {

struct DepositAddressRequest {
  std::string Nonce;
  std::string Participant;  // the address that wants a deposit address
  std::string Signer;  // the address that signed
  std::string Signature;  // Base64 message signature of document()

  // Sets "nonce", "participant", "signer" and "signature" (one value each).
  void ToValues(base::Values& values) const;
  // Every field from the first value of its key; empty when absent.
  void FromValues(const base::Values& values);
  // The signed text: nonce=..&participant=..&signer=.. with blanks as %20.
  std::string document() const;
  // Sets Signer to the key pair's address and Signature to its signature of
  // document(); on a signing error Signature stays as it was.
  base::Result<void> SignWith(const bitcoin::KeyPair& key, base::Reader& rand);
  // Signature over document() by `address`; the verifier's error unchanged.
  base::Result<void> VerifyWith(std::string_view address) const;

  friend bool operator==(const DepositAddressRequest&, const DepositAddressRequest&) = default;
};

struct DepositAddressMessage {
  std::string Nonce;
  std::string DepositAddress;  // the Bitcoin address to pay to
  std::string Participant;
  std::string Signer;
  std::string Reference;
  std::string Signature;

  // Sets "nonce", "depositaddress", "participant", "signer", "reference" and "signature".
  void ToValues(base::Values& values) const;
  void FromValues(const base::Values& values);
  // depositaddress=..&nonce=..&participant=..&reference=..&signer=.. with blanks as %20.
  std::string document() const;
  base::Result<void> SignWith(const bitcoin::KeyPair& key, base::Reader& rand);
  base::Result<void> VerifyWith(std::string_view address) const;

  friend bool operator==(const DepositAddressMessage&, const DepositAddressMessage&) = default;
};

struct Relation {
  std::string Source;  // address of the declaring participant, the signer
  std::string Target;  // address
  RelationType Type = RelationType::TRUSTS;
  bool Enabled = false;
  std::string Document;  // the signed text
  std::string Signature;
  base::Time LastModified;

  // Builds the relation document with `nonce`, signs it and stores Document
  // and Signature; on a signing error both stay as they were.
  base::Result<void> SignWith(const bitcoin::KeyPair& key, base::Reader& rand, std::string_view nonce);
  // Signature over Document by Source, else "Could not validate signature: <error>".
  base::Result<void> Verify() const;
  // "<source> -[<type>:<true|false>]-> <target>".
  std::string String() const;

  friend bool operator==(const Relation&, const Relation&) = default;
};

struct Deposit {
  DepositType Type{};
  money::Money Amount;
  std::string Account;  // address
  std::string Reference;
  std::string Document;
  std::string Signature;
  base::Time Created;

  // Builds the deposit document with `uid` and `nonce`, signs it and stores
  // Document and Signature; on a signing error both stay as they were.
  base::Result<void> SignWith(const bitcoin::KeyPair& key, base::Reader& rand, std::string_view uid,
                              std::string_view nonce);
  // Signature over Document by `address`, else "Could not validate signature: <error>".
  base::Result<void> Verify(std::string_view address) const;
  // Same account, amount (with currency), reference and type; the signed
  // document, signature and creation time do not count.
  bool Equals(const Deposit& other) const;

  friend bool operator==(const Deposit&, const Deposit&) = default;
};

// The relation document of Relation::SignWith.
std::string RelationDocument(const Relation& r, std::string_view nonce);
// The deposit document of Deposit::SignWith.
std::string DepositDocument(const Deposit& d, std::string_view uid, std::string_view nonce);

}  // namespace fenwox::common::fenwox
