/*
 * Assembles the signed texts by appending parts in a fixed order, and hands a finished text with
 * its address and signature to the Bitcoin verifier. Nothing is kept between calls.
 */
#include "common/fenwox/documents.h"

#include <utility>

#include "base/url_escape.h"
#include "common/bitcoin/signature.h"

namespace fenwox::common::fenwox {

std::string normalize(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    // Tabs and newlines are kept and then escaped: "1 2" followed by a tab becomes "12%09".
    if (c != ' ') compact.push_back(c);
  }
  return base::queryEscape(compact);
}

std::string BidDocument(const RawBid& bid, std::string_view address, std::string_view nonce) {
  std::string doc;
  doc.reserve(64 + bid.Article.String().size() + address.size() + nonce.size());
  doc.append("article=").append(bid.Article.FormString());
  doc.append("&type=").append(FormString(bid.Type));
  doc.append("&price=").append(normalize(bid.Price.String()));
  doc.append("&address=").append(address);
  doc.append("&nonce=").append(nonce);
  return doc;
}

std::string TxMessageDocument(TxArguments& arguments, std::string_view txid) {
  // Overwrites a "txid" already in the map, so the document always carries the id passed here.
  arguments.insert_or_assign("txid", std::string(txid));
  return TxMessageDocument(std::as_const(arguments));
}

std::string TxMessageDocument(const TxArguments& arguments) {
  std::string doc;
  for (const auto& [name, value] : arguments) {
    // The map's order fixes the text: txid "7" and a "x y" give a=xy&txid=7. An empty map gives an
    // empty text.
    if (!doc.empty()) doc.push_back('&');
    doc.append(name).append("=").append(normalize(value));
  }
  return doc;
}

base::Result<void> VerifyDocument(std::string_view document, std::string_view address, std::string_view signature) {
  auto ok = bitcoin::VerifySignatureBase64(document, address, signature);
  if (!ok) return base::fail(base::wrap("Could not validate signature: {}", ok.error()));
  return base::ok();
}

}  // namespace fenwox::common::fenwox
