/*
 * Builds the exact texts that are signed for account records, signs them with a key pair and
 * checks the signatures. The deposit-address records rebuild their text from the current fields
 * through ToValues each time, so a field changed after signing no longer matches its signature.
 * Relations and deposits take a nonce that has no field of its own, so signing stores the text in
 * Document and verification reads that stored text.
 */
#include "common/fenwox/account_documents.h"

#include <fmt/format.h>

#include "common/bitcoin/signature.h"
#include "common/fenwox/documents.h"

namespace fenwox::common::fenwox {

namespace {

// The form text of `values` (names sorted, values escaped) with every "+"
// written as "%20".
std::string depositAddressDocument(const base::Values& values) {
  // Encode leaves "+" only where a blank stood, so the loop cannot hit a real plus: "a+b c" leaves
  // Encode as a%2Bb+c and the loop as a%2Bb%20c.
  std::string doc = values.Encode();
  std::string out;
  out.reserve(doc.size());
  for (char c : doc) {
    if (c == '+') {
      out.append("%20");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The shared steps of the two deposit-address records.
template <typename Doc>
std::string documentOf(const Doc& d) {
  base::Values values;
  d.ToValues(values);
  // The signature cannot cover itself. Everything else ToValues sets is signed, so a value added
  // there changes the text and earlier signatures stop verifying.
  values.Del("signature");
  return depositAddressDocument(values);
}

template <typename Doc>
base::Result<void> signWith(Doc& d, const bitcoin::KeyPair& key, base::Reader& rand) {
  // This assignment stands even when signing fails below; Signer then names this key while
  // Signature is still the old one.
  d.Signer = key.GetAddress();
  auto sig = key.SignMessage(d.document(), rand);
  if (!sig) return base::fail(sig.error());
  d.Signature = std::move(*sig);
  return base::ok();
}

}  // namespace

// DepositAddressRequest

void DepositAddressRequest::ToValues(base::Values& values) const {
  values.Set("nonce", Nonce);
  values.Set("participant", Participant);
  values.Set("signer", Signer);
  values.Set("signature", Signature);
}

void DepositAddressRequest::FromValues(const base::Values& values) {
  Nonce = values.Get("nonce");
  Participant = values.Get("participant");
  Signer = values.Get("signer");
  Signature = values.Get("signature");
}

std::string DepositAddressRequest::document() const { return documentOf(*this); }

base::Result<void> DepositAddressRequest::SignWith(const bitcoin::KeyPair& key, base::Reader& rand) {
  return signWith(*this, key, rand);
}

base::Result<void> DepositAddressRequest::VerifyWith(std::string_view address) const {
  return bitcoin::VerifySignatureBase64(document(), address, Signature);
}

// DepositAddressMessage

void DepositAddressMessage::ToValues(base::Values& values) const {
  values.Set("nonce", Nonce);
  values.Set("depositaddress", DepositAddress);
  values.Set("participant", Participant);
  values.Set("signer", Signer);
  values.Set("reference", Reference);
  values.Set("signature", Signature);
}

void DepositAddressMessage::FromValues(const base::Values& values) {
  Nonce = values.Get("nonce");
  DepositAddress = values.Get("depositaddress");
  Participant = values.Get("participant");
  Signer = values.Get("signer");
  Reference = values.Get("reference");
  Signature = values.Get("signature");
}

std::string DepositAddressMessage::document() const { return documentOf(*this); }

base::Result<void> DepositAddressMessage::SignWith(const bitcoin::KeyPair& key, base::Reader& rand) {
  return signWith(*this, key, rand);
}

base::Result<void> DepositAddressMessage::VerifyWith(std::string_view address) const {
  return bitcoin::VerifySignatureBase64(document(), address, Signature);
}

// Relation

std::string RelationDocument(const Relation& r, std::string_view nonce) {
  // The flag and the type are fixed words and go in as they are. Free texts are normalized, which
  // drops blanks and escapes separators: the nonce "n 1&" becomes n1%26 and does not open another
  // pair.
  return fmt::format("enabled={}&nonce={}&source={}&target={}&type={}", r.Enabled ? "true" : "false",
                     normalize(nonce), normalize(r.Source), normalize(r.Target), fenwox::String(r.Type));
}

base::Result<void> Relation::SignWith(const bitcoin::KeyPair& key, base::Reader& rand, std::string_view nonce) {
  // The text stays in a local until signing has succeeded, so that Document and Signature are
  // replaced together.
  std::string doc = RelationDocument(*this, nonce);
  auto sig = key.SignMessage(doc, rand);
  if (!sig) return base::fail(sig.error());
  Document = std::move(doc);
  Signature = std::move(*sig);
  return base::ok();
}

base::Result<void> Relation::Verify() const { return VerifyDocument(Document, Source, Signature); }

std::string Relation::String() const {
  // The call must be qualified: inside this member a plain String would find the member itself,
  // which takes no argument.
  return fmt::format("{} -[{}:{}]-> {}", Source, fenwox::String(Type), Enabled ? "true" : "false", Target);
}

// Deposit

std::string DepositDocument(const Deposit& d, std::string_view uid, std::string_view nonce) {
  // The amount is signed in Money's own text form, which picks the unit: half a bitcoin is signed
  // as mBTC500.
  return fmt::format("account={}&amount={}&nonce={}&ref={}&type={}&uid={}", normalize(d.Account),
                     normalize(d.Amount.String()), normalize(nonce), normalize(d.Reference),
                     static_cast<int64_t>(d.Type), normalize(uid));
}

base::Result<void> Deposit::SignWith(const bitcoin::KeyPair& key, base::Reader& rand, std::string_view uid,
                                     std::string_view nonce) {
  std::string doc = DepositDocument(*this, uid, nonce);
  auto sig = key.SignMessage(doc, rand);
  if (!sig) return base::fail(sig.error());
  Document = std::move(doc);
  Signature = std::move(*sig);
  return base::ok();
}

base::Result<void> Deposit::Verify(std::string_view address) const {
  return VerifyDocument(Document, address, Signature);
}

// Unlike operator==, this treats a deposit signed again under another nonce as the same one.
bool Deposit::Equals(const Deposit& other) const {
  return Account == other.Account && Amount == other.Amount && Reference == other.Reference && Type == other.Type;
}

}  // namespace fenwox::common::fenwox
