#include "common/fenwox/records.h"

#include <boost/json/value.hpp>

#include "base/format.h"
#include "common/fenwox/repr.h"
#include "common/json/decode.h"

namespace fenwox::common::fenwox {

namespace {

// Optional values: null when absent.
template <typename T>
void writeOptional(json::Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.null();
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(*v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    w.time(*v);
  } else {
    writeJSON(w, *v);
  }
}

template <typename T>
std::string marshal(const T& record) {
  json::Writer w;
  writeJSON(w, record);
  return w.take();
}

template <typename T>
base::Result<void> unmarshal(std::string_view raw, T& record) {
  auto v = json::parse(raw);
  if (!v) return base::fail(v.error());
  return decodeValue(*v, record, "");
}

std::string matchKey(const ArticleId& article, const Money& price) {
  return article.String() + ":" + money::String(price.Currency);
}

}  // namespace

// Bid

std::string Bid::MatchKey() const { return matchKey(Article, Price); }
std::string Bid::MarshalJSON() const { return marshal(*this); }
base::Result<void> Bid::UnmarshalJSON(std::string_view raw) { return unmarshal(raw, *this); }

void writeJSON(json::Writer& w, const Bid& b) {
  w.beginObject();
  w.key("Type"), writeJSON(w, b.Type);
  w.key("State"), writeJSON(w, b.State);
  w.key("Article"), writeJSON(w, b.Article);
  w.key("Price"), writeJSON(w, b.Price);
  w.key("Fee"), writeJSON(w, b.Fee);
  w.member("Participant", b.Participant);
  w.member("Document", b.Document);
  w.member("Signature", b.Signature);
  w.member("Created", b.Created);
  w.member("Expires", b.Expires);
  w.key("Matched"), writeOptional(w, b.Matched);
  w.key("Transaction"), writeOptional(w, b.Transaction);
  w.endObject();
}

base::Result<void> decodeValue(const boost::json::value& v, Bid& out, std::string_view) {
  auto obj = json::recordObject(v, "Bid");
  if (!obj) return base::fail(obj.error());
  if (*obj == nullptr) return base::ok();
  const auto& o = **obj;
  Bid b = out;
  base::Result<void> r;
  (r = json::decodeField(o, "Bid", "Type", b.Type)) && (r = json::decodeField(o, "Bid", "State", b.State)) &&
      (r = json::decodeField(o, "Bid", "Article", b.Article)) && (r = json::decodeField(o, "Bid", "Price", b.Price)) &&
      (r = json::decodeField(o, "Bid", "Fee", b.Fee)) &&
      (r = json::decodeField(o, "Bid", "Participant", b.Participant)) &&
      (r = json::decodeField(o, "Bid", "Document", b.Document)) &&
      (r = json::decodeField(o, "Bid", "Signature", b.Signature)) &&
      (r = json::decodeField(o, "Bid", "Created", b.Created)) &&
      (r = json::decodeField(o, "Bid", "Expires", b.Expires)) &&
      (r = json::decodeField(o, "Bid", "Matched", b.Matched)) &&
      (r = json::decodeField(o, "Bid", "Transaction", b.Transaction));
  if (!r) return r;
  out = std::move(b);
  return base::ok();
}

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

void writeJSON(json::Writer& w, const RawBid& b) {
  w.beginObject();
  w.key("Type"), writeJSON(w, b.Type);
  w.key("Article"), writeJSON(w, b.Article);
  w.key("Price"), writeJSON(w, b.Price);
  w.endObject();
}

base::Result<void> decodeValue(const boost::json::value& v, RawBid& out, std::string_view) {
  auto obj = json::recordObject(v, "RawBid");
  if (!obj) return base::fail(obj.error());
  if (*obj == nullptr) return base::ok();
  const auto& o = **obj;
  RawBid b = out;
  base::Result<void> r;
  (r = json::decodeField(o, "RawBid", "Type", b.Type)) &&
      (r = json::decodeField(o, "RawBid", "Article", b.Article)) &&
      (r = json::decodeField(o, "RawBid", "Price", b.Price));
  if (!r) return r;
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

void writeJSON(json::Writer& w, const Transaction& t) {
  w.beginObject();
  w.member("Revision", t.Revision);
  w.member("BuyerBid", t.BuyerBid);
  w.member("SellerBid", t.SellerBid);
  w.member("Buyer", t.Buyer);
  w.member("Seller", t.Seller);
  w.key("Article"), writeJSON(w, t.Article);
  w.key("Price"), writeJSON(w, t.Price);
  w.key("Fee"), writeJSON(w, t.Fee);
  w.member("Matched", t.Matched);
  w.key("State"), writeJSON(w, t.State);
  w.key("Phase"), writeJSON(w, t.Phase);
  w.member("Timeout", t.Timeout);
  w.key("WorkerURL"), writeOptional(w, t.WorkerURL);
  w.key("WorkHash"), writeOptional(w, t.WorkHash);
  w.key("WorkSecretHash"), writeOptional(w, t.WorkSecretHash);
  w.key("BuyerSecret"), writeOptional(w, t.BuyerSecret);
  w.key("EncryptedResultReceipt"), writeOptional(w, t.EncryptedResultReceipt);
  w.key("ResultDecryptionKey"), writeOptional(w, t.ResultDecryptionKey);
  w.endObject();
}

base::Result<void> decodeValue(const boost::json::value& v, Transaction& out, std::string_view) {
  static constexpr std::string_view R = "Transaction";
  auto obj = json::recordObject(v, R);
  if (!obj) return base::fail(obj.error());
  if (*obj == nullptr) return base::ok();
  const auto& o = **obj;
  Transaction t = out;
  base::Result<void> r;
  (r = json::decodeField(o, R, "Revision", t.Revision)) && (r = json::decodeField(o, R, "BuyerBid", t.BuyerBid)) &&
      (r = json::decodeField(o, R, "SellerBid", t.SellerBid)) && (r = json::decodeField(o, R, "Buyer", t.Buyer)) &&
      (r = json::decodeField(o, R, "Seller", t.Seller)) && (r = json::decodeField(o, R, "Article", t.Article)) &&
      (r = json::decodeField(o, R, "Price", t.Price)) && (r = json::decodeField(o, R, "Fee", t.Fee)) &&
      (r = json::decodeField(o, R, "Matched", t.Matched)) && (r = json::decodeField(o, R, "State", t.State)) &&
      (r = json::decodeField(o, R, "Phase", t.Phase)) && (r = json::decodeField(o, R, "Timeout", t.Timeout)) &&
      (r = json::decodeField(o, R, "WorkerURL", t.WorkerURL)) &&
      (r = json::decodeField(o, R, "WorkHash", t.WorkHash)) &&
      (r = json::decodeField(o, R, "WorkSecretHash", t.WorkSecretHash)) &&
      (r = json::decodeField(o, R, "BuyerSecret", t.BuyerSecret)) &&
      (r = json::decodeField(o, R, "EncryptedResultReceipt", t.EncryptedResultReceipt)) &&
      (r = json::decodeField(o, R, "ResultDecryptionKey", t.ResultDecryptionKey));
  if (!r) return r;
  out = std::move(t);
  return base::ok();
}

std::string Repr(const Transaction& t) {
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

void writeJSON(json::Writer& w, const Tmessage& m) {
  w.beginObject();
  w.member("Received", m.Received);
  w.member("Document", m.Document);
  w.member("Signature", m.Signature);
  w.key("From"), writeJSON(w, m.From);
  w.member("Accepted", m.Accepted);
  w.member("RejectMessage", m.RejectMessage);
  w.key("PrePhase"), writeJSON(w, m.PrePhase);
  w.key("PostPhase"), writeJSON(w, m.PostPhase);
  w.endObject();
}

base::Result<void> decodeValue(const boost::json::value& v, Tmessage& out, std::string_view) {
  static constexpr std::string_view R = "Tmessage";
  auto obj = json::recordObject(v, R);
  if (!obj) return base::fail(obj.error());
  if (*obj == nullptr) return base::ok();
  const auto& o = **obj;
  Tmessage m = out;
  base::Result<void> r;
  (r = json::decodeField(o, R, "Received", m.Received)) && (r = json::decodeField(o, R, "Document", m.Document)) &&
      (r = json::decodeField(o, R, "Signature", m.Signature)) && (r = json::decodeField(o, R, "From", m.From)) &&
      (r = json::decodeField(o, R, "Accepted", m.Accepted)) &&
      (r = json::decodeField(o, R, "RejectMessage", m.RejectMessage)) &&
      (r = json::decodeField(o, R, "PrePhase", m.PrePhase)) && (r = json::decodeField(o, R, "PostPhase", m.PostPhase));
  if (!r) return r;
  out = std::move(m);
  return base::ok();
}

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
