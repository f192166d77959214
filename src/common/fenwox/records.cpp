/*
 * Turns the market's records into JSON, reads them back and renders them as text for people. The
 * MarshalJSON and UnmarshalJSON members are thin wrappers: they go through two shared templates to
 * the writeJSON and decodeValue overloads of their type, which do the work field by field. Field
 * names are spelled out separately for writing, reading and Repr, so a new member has to be added
 * in each place. The records share no state, and a failed decode leaves its target as it was.
 */
#include "common/fenwox/records.h"

#include <boost/json/value.hpp>

#include "base/format.h"
#include "common/fenwox/documents.h"
#include "common/fenwox/repr.h"
#include "common/json/decode.h"

namespace fenwox::common::fenwox {

namespace {

// The writeJSON overload is chosen by the type of the record, so another record type needs only
// its own overload to work with this template.
template <typename T>
std::string marshal(const T& record) {
  json::Writer w;
  writeJSON(w, record);
  return w.take();
}

// Text that does not parse is reported before the record is touched. The last argument is an empty
// string, and the decodeValue overloads in these records ignore it.
template <typename T>
base::Result<void> unmarshal(std::string_view raw, T& record) {
  auto v = json::parse(raw);
  if (!v) return base::fail(v.error());
  return decodeValue(*v, record, "");
}

// Joins article and currency but leaves out the amount, so two prices of 5 and 7 in the same
// currency give the same key for the same article. Bid and Transaction both use it, which keeps
// their keys comparable.
std::string matchKey(const ArticleId& article, const Money& price) {
  return article.String() + ":" + money::String(price.Currency);
}

}  // namespace

// Bid

std::string Bid::MatchKey() const { return matchKey(Article, Price); }

// Passes on only the document, the participant and the signature. Price, State and the other
// fields are not part of this call, so success says nothing about whether they agree with the
// document.
base::Result<void> Bid::Verify() const {
  return VerifyDocument(Document, Participant, Signature);
}
std::string Bid::MarshalJSON() const { return marshal(*this); }
base::Result<void> Bid::UnmarshalJSON(std::string_view raw) { return unmarshal(raw, *this); }

// The names must stay equal to those in decodeValue below, or a bid that is written and read again
// would lose the renamed field.
void writeJSON(json::Writer& w, const Bid& b) {
  w.beginObject();
  w.field("Type", b.Type);
  w.field("State", b.State);
  w.field("Article", b.Article);
  w.field("Price", b.Price);
  w.field("Fee", b.Fee);
  w.field("Participant", b.Participant);
  w.field("Document", b.Document);
  w.field("Signature", b.Signature);
  w.field("Created", b.Created);
  w.field("Expires", b.Expires);
  w.field("Matched", b.Matched);
  w.field("Transaction", b.Transaction);
  w.endObject();
}

base::Result<void> decodeValue(const boost::json::value& v, Bid& out, std::string_view) {
  auto obj = json::recordObject(v, "Bid");
  if (!obj) return base::fail(obj.error());
  // There are two levels here: the result may hold an error, or it may hold a null pointer. The
  // second counts as success and leaves out untouched, and it must be caught before the pointer is
  // dereferenced.
  if (*obj == nullptr) return base::ok();
  const auto& o = **obj;
  // Decoding works on a copy that starts with the present values, so a member the decoder does not
  // set keeps what out had before.
  Bid b = out;
  json::Fields f(o, "Bid");
  f.decode("Type", b.Type)
      .decode("State", b.State)
      .decode("Article", b.Article)
      .decode("Price", b.Price)
      .decode("Fee", b.Fee)
      .decode("Participant", b.Participant)
      .decode("Document", b.Document)
      .decode("Signature", b.Signature)
      .decode("Created", b.Created)
      .decode("Expires", b.Expires)
      .decode("Matched", b.Matched)
      .decode("Transaction", b.Transaction);
  // The chain above is checked once at its end, so no step needs its own test. Returning here
  // drops the copy, and a bid with one bad field never ends up half updated.
  if (!f.ok()) return base::fail(f.error());
  out = std::move(b);
  return base::ok();
}

// Meant for reading, not for decoding. Free text goes through base::quote, which keeps blanks and
// empty strings visible, while enums and money use their own text forms.
std::string Repr(const Bid& b) {
  return ReprBuilder("fenwox.Bid")
      .field("Type", String(b.Type))
      .field("State", String(b.State))
      .field("Article", base::quote(b.Article.String()))
      .field("Price", money::Repr(b.Price))
      .field("Fee", money::Repr(b.Fee))
      .field("Participant", base::quote(b.Participant))
      .field("Document", base::quote(b.Document))
      .field("Signature", base::quote(b.Signature))
      .field("Created", reprTime(b.Created))
      .field("Expires", reprTime(b.Expires))
      .field("Matched", reprOptional(b.Matched))
      .field("Transaction", reprOptional(b.Transaction))
      .done();
}

// RawBid

std::string RawBid::MarshalJSON() const { return marshal(*this); }
base::Result<void> RawBid::UnmarshalJSON(std::string_view raw) { return unmarshal(raw, *this); }

// Writes just the three fields a RawBid has; state, participant and signature exist only on the
// full Bid.
void writeJSON(json::Writer& w, const RawBid& b) {
  w.beginObject();
  w.field("Type", b.Type);
  w.field("Article", b.Article);
  w.field("Price", b.Price);
  w.endObject();
}

base::Result<void> decodeValue(const boost::json::value& v, RawBid& out, std::string_view) {
  auto obj = json::recordObject(v, "RawBid");
  if (!obj) return base::fail(obj.error());
  if (*obj == nullptr) return base::ok();
  const auto& o = **obj;
  // Works on a copy for the same reason as Bid: type, article and price change together or not at
  // all.
  RawBid b = out;
  json::Fields f(o, "RawBid");
  f.decode("Type", b.Type)
      .decode("Article", b.Article)
      .decode("Price", b.Price);
  if (!f.ok()) return base::fail(f.error());
  out = std::move(b);
  return base::ok();
}

std::string Repr(const RawBid& b) {
  return ReprBuilder("fenwox.RawBid")
      .field("Type", String(b.Type))
      .field("Article", base::quote(b.Article.String()))
      .field("Price", money::Repr(b.Price))
      .done();
}

// Transaction

std::string Transaction::MatchKey() const { return matchKey(Article, Price); }
std::string Transaction::MarshalJSON() const { return marshal(*this); }
base::Result<void> Transaction::UnmarshalJSON(std::string_view raw) { return unmarshal(raw, *this); }

// Keep the names in step with decodeValue and Repr below. With this many fields, one that is
// missing in a single place is easy to overlook, and its value would be lost on the next round
// trip.
void writeJSON(json::Writer& w, const Transaction& t) {
  w.beginObject();
  w.field("Revision", t.Revision);
  w.field("BuyerBid", t.BuyerBid);
  w.field("SellerBid", t.SellerBid);
  w.field("Buyer", t.Buyer);
  w.field("Seller", t.Seller);
  w.field("Article", t.Article);
  w.field("Price", t.Price);
  w.field("Fee", t.Fee);
  w.field("Matched", t.Matched);
  w.field("State", t.State);
  w.field("Phase", t.Phase);
  w.field("Timeout", t.Timeout);
  w.field("WorkerURL", t.WorkerURL);
  w.field("WorkHash", t.WorkHash);
  w.field("WorkSecretHash", t.WorkSecretHash);
  w.field("BuyerSecret", t.BuyerSecret);
  w.field("EncryptedResultReceipt", t.EncryptedResultReceipt);
  w.field("ResultDecryptionKey", t.ResultDecryptionKey);
  w.endObject();
}

base::Result<void> decodeValue(const boost::json::value& v, Transaction& out, std::string_view) {
  // One constant names the record for both the object check and the field decoder, so the two
  // cannot drift apart.
  static constexpr std::string_view R = "Transaction";
  auto obj = json::recordObject(v, R);
  if (!obj) return base::fail(obj.error());
  if (*obj == nullptr) return base::ok();
  const auto& o = **obj;
  // The copy matters most here, because phase, state and secrets belong together: a transaction
  // with a new phase but old secrets must not be visible after an error.
  Transaction t = out;
  json::Fields f(o, R);
  f.decode("Revision", t.Revision)
      .decode("BuyerBid", t.BuyerBid)
      .decode("SellerBid", t.SellerBid)
      .decode("Buyer", t.Buyer)
      .decode("Seller", t.Seller)
      .decode("Article", t.Article)
      .decode("Price", t.Price)
      .decode("Fee", t.Fee)
      .decode("Matched", t.Matched)
      .decode("State", t.State)
      .decode("Phase", t.Phase)
      .decode("Timeout", t.Timeout)
      .decode("WorkerURL", t.WorkerURL)
      .decode("WorkHash", t.WorkHash)
      .decode("WorkSecretHash", t.WorkSecretHash)
      .decode("BuyerSecret", t.BuyerSecret)
      .decode("EncryptedResultReceipt", t.EncryptedResultReceipt)
      .decode("ResultDecryptionKey", t.ResultDecryptionKey);
  if (!f.ok()) return base::fail(f.error());
  out = std::move(t);
  return base::ok();
}

std::string Repr(const Transaction& t) {
  // The receipt is a record with its own Repr, so it is handled apart from the other optional
  // fields. It is dereferenced only when present; otherwise the text is "nil".
  auto receipt = [&]() -> std::string { return t.EncryptedResultReceipt ? Repr(*t.EncryptedResultReceipt) : "nil"; };
  return ReprBuilder("fenwox.Transaction")
      .field("Revision", fmt::format("{}", t.Revision))
      .field("BuyerBid", base::quote(t.BuyerBid))
      .field("SellerBid", base::quote(t.SellerBid))
      .field("Buyer", base::quote(t.Buyer))
      .field("Seller", base::quote(t.Seller))
      .field("Article", base::quote(t.Article.String()))
      .field("Price", money::Repr(t.Price))
      .field("Fee", money::Repr(t.Fee))
      .field("Matched", reprTime(t.Matched))
      .field("State", String(t.State))
      .field("Phase", String(t.Phase))
      .field("Timeout", reprTime(t.Timeout))
      .field("WorkerURL", reprOptional(t.WorkerURL))
      .field("WorkHash", reprOptional(t.WorkHash))
      .field("WorkSecretHash", reprOptional(t.WorkSecretHash))
      .field("BuyerSecret", reprOptional(t.BuyerSecret))
      .field("EncryptedResultReceipt", receipt())
      .field("ResultDecryptionKey", reprOptional(t.ResultDecryptionKey))
      .done();
}

// Tmessage

std::string Tmessage::MarshalJSON() const { return marshal(*this); }
base::Result<void> Tmessage::UnmarshalJSON(std::string_view raw) { return unmarshal(raw, *this); }

// PrePhase and PostPhase are both written, so a stored message shows the phase on either side of
// it without the transaction at hand.
void writeJSON(json::Writer& w, const Tmessage& m) {
  w.beginObject();
  w.field("Received", m.Received);
  w.field("Document", m.Document);
  w.field("Signature", m.Signature);
  w.field("From", m.From);
  w.field("Accepted", m.Accepted);
  w.field("RejectMessage", m.RejectMessage);
  w.field("PrePhase", m.PrePhase);
  w.field("PostPhase", m.PostPhase);
  w.endObject();
}

base::Result<void> decodeValue(const boost::json::value& v, Tmessage& out, std::string_view) {
  static constexpr std::string_view R = "Tmessage";
  auto obj = json::recordObject(v, R);
  if (!obj) return base::fail(obj.error());
  if (*obj == nullptr) return base::ok();
  const auto& o = **obj;
  // As with the other records, a message is replaced only after each of its fields has been
  // decoded without error.
  Tmessage m = out;
  json::Fields f(o, R);
  f.decode("Received", m.Received)
      .decode("Document", m.Document)
      .decode("Signature", m.Signature)
      .decode("From", m.From)
      .decode("Accepted", m.Accepted)
      .decode("RejectMessage", m.RejectMessage)
      .decode("PrePhase", m.PrePhase)
      .decode("PostPhase", m.PostPhase);
  if (!f.ok()) return base::fail(f.error());
  out = std::move(m);
  return base::ok();
}

// Accepted is a plain bool and is spelled out as true or false, since the builder is given text
// for each field.
std::string Repr(const Tmessage& m) {
  return ReprBuilder("fenwox.Tmessage")
      .field("Received", reprTime(m.Received))
      .field("Document", base::quote(m.Document))
      .field("Signature", base::quote(m.Signature))
      .field("From", String(m.From))
      .field("Accepted", m.Accepted ? "true" : "false")
      .field("RejectMessage", base::quote(m.RejectMessage))
      .field("PrePhase", String(m.PrePhase))
      .field("PostPhase", String(m.PostPhase))
      .done();
}

}  // namespace fenwox::common::fenwox
