#include "common/protocol/market.h"

#include "base/form_values.h"
#include "base/format.h"
#include "base/url_escape.h"
#include "common/protocol/next_nonce.h"
#include "common/protocol/request.h"
#include "common/protocol/service.h"

namespace fenwox::common::protocol {

namespace {

// Reads the body of a 200 answer (bounded) for a record's JSON.
base::Result<std::string> recordBody(net::Response& resp) {
  auto body = base::readAll(*resp.body, maxRecordReply);
  if (!body) return base::fail(base::wrap("Error reading reply: {}", body.error()));
  return body;
}

// Posts with an expected redirect; a short body of the redirect is read out
// so that the connection is kept for the next request.
base::Result<void> postExpectingRedirect(std::string_view path, std::string body) {
  auto r = postFormToServerExpectRedirect(path, std::move(body));
  if (!r) return base::fail(r.error());
  keepNextNonce(*r);
  (void)base::readAtMost(*r->body, 4096);
  return base::ok();
}

}  // namespace

base::Result<std::string> GetNonce() { return getStringFromServer("nonce", 80); }

base::Result<std::string> DetermineIpAddress() { return getStringFromServer("myip", 120); }

base::Result<Polled<fenwox::Bid>> FetchBid(std::string_view id, std::string_view etag) {
  return FetchBid(id, etag, HeldPoll{});
}

base::Result<Polled<fenwox::Bid>> FetchBid(std::string_view id, std::string_view etag, const HeldPoll& poll) {
  auto r = getJsonFromServer("bid/" + std::string(id), etag, poll);
  if (!r) return base::fail(base::wrapf(r.err(), "getJsonFromServer (etag={}) failed: {}", etag, r.err().message()));
  net::Response& resp = r.response();
  if (resp.status == 200) {
    auto body = recordBody(resp);
    if (!body) return base::fail(body.error());
    fenwox::Bid bid;
    auto ok = bid.UnmarshalJSON(*body);
    if (!ok) return base::fail(ok.error());
    return Polled<fenwox::Bid>{std::move(bid), getETag(resp), appliedWait(resp).has_value()};
  }
  if (resp.status == 304) return Polled<fenwox::Bid>{std::nullopt, std::string(etag), appliedWait(resp).has_value()};
  return base::fail(base::errorf("Error fetching bid: {}", resp.statusText));
}

base::Result<Polled<fenwox::Transaction>> FetchTx(std::string_view id, std::string_view etag) {
  return FetchTx(id, etag, HeldPoll{});
}

base::Result<Polled<fenwox::Transaction>> FetchTx(std::string_view id, std::string_view etag, const HeldPoll& poll) {
  auto r = getJsonFromServer("tx/" + std::string(id), etag, poll);
  if (!r) return base::fail(r.err());
  net::Response& resp = r.response();
  if (resp.status == 200) {
    auto body = recordBody(resp);
    if (!body) return base::fail(body.error());
    fenwox::Transaction tx;
    auto ok = tx.UnmarshalJSON(*body);
    if (!ok) return base::fail(base::wrap("Error decoding transaction JSON: {}", ok.error()));
    return Polled<fenwox::Transaction>{std::move(tx), getETag(resp), appliedWait(resp).has_value()};
  }
  if (resp.status == 304) {
    return Polled<fenwox::Transaction>{std::nullopt, std::string(etag), appliedWait(resp).has_value()};
  }
  return base::fail(base::errorf("Error fetching transaction: {}", resp.statusText));
}

namespace {

// The market's text for a nonce it does not accept (unknown, used or
// expired), which it answers with 403.
constexpr std::string_view badNonceText = "Unknown, used or expired nonce";

// One signed post of the bid with `nonce`. `nonceRefused` is set when the
// market refused the bid for its nonce alone.
base::Result<PlacedBid> postBid(const fenwox::RawBid& bid, const bitcoin::KeyPair& key, std::string_view nonce,
                                bool& nonceRefused) {
  std::string body = fenwox::BidDocument(bid, key.GetAddress(), nonce);
  auto sig = key.SignMessage(body);
  if (!sig) return base::fail(base::wrap("Error signing message: {}", sig.error()));
  body.append("&signature=").append(base::queryEscape(*sig));

  auto r = postFormToServer("bid", std::move(body));
  if (!r.hasResponse()) return base::fail(r.err());
  net::Response& resp = r.response();
  if (resp.status == 303) {
    std::string id = resp.header.get("X-Bid-Key");
    if (!id.empty()) {
      keepNextNonce(resp);
      PlacedBid placed{std::move(id), getETag(resp)};
      // Read out a short body, so that the connection is kept for the next request.
      (void)base::readAtMost(*resp.body, 4096);
      auto closed = resp.body->close();
      if (!closed) return base::fail(closed.error());
      return placed;
    }
  }
  // The whole answer up to a bound; a body cut short still shows what came.
  auto text = base::readAtMost(*resp.body, maxBidErrorReply);
  std::string got = text ? *text : std::string();
  nonceRefused = resp.status == 403 && trimSpace(got) == badNonceText;
  return base::fail(base::errorf("Got status: {}\nResponse: {}", base::quote(resp.statusText), got));
}

}  // namespace

base::Result<PlacedBid> PlaceBid(const fenwox::RawBid& bid, const bitcoin::KeyPair& key) {
  // The nonce the market gave with an earlier answer saves a GET "nonce";
  // one it no longer takes (it restarted, another process used it) costs a
  // second post with a fetched one.
  std::optional<std::string> nonce = nextNonce().take(serviceURL());
  for (bool again = false;; again = true) {
    if (!nonce) {
      auto fetched = GetNonce();
      if (!fetched) return base::fail(fetched.error());
      nonce = std::move(*fetched);
    }
    bool nonceRefused = false;
    auto placed = postBid(bid, key, *nonce, nonceRefused);
    if (placed || !nonceRefused || again) return placed;
    nonce.reset();
  }
}

base::Result<void> SendTxMessage(std::string_view txId, const bitcoin::KeyPair& key, fenwox::TxArguments& arguments) {
  std::string body = fenwox::TxMessageDocument(arguments, txId);
  auto sig = key.SignMessage(body);
  if (!sig) return base::fail(sig.error());
  body.append("&signature=").append(base::queryEscape(*sig));
  body.append("&address=").append(base::queryEscape(key.GetAddress()));
  return postExpectingRedirect("tx/" + std::string(txId), std::move(body));
}

fenwox::TxArguments EstablishBuyerArguments(const fenwox::Thash& workHash, const fenwox::Thash& workSecretHash) {
  return {{"workhash", workHash.String()}, {"worksecrethash", workSecretHash.String()}};
}

fenwox::TxArguments EstablishSellerArguments(std::string_view workerURL) {
  return {{"workerurl", std::string(workerURL)}};
}

fenwox::TxArguments PublishBuyerSecretArguments(const fenwox::Thash& buyerSecret) {
  return {{"buyersecret", buyerSecret.String()}};
}

fenwox::TxArguments RejectWorkArguments() { return {{"rejectwork", "on"}}; }

fenwox::TxArguments TransmitFinishedArguments(std::string_view hash, std::string_view signature,
                                              std::string_view resultKey) {
  return {{"encresulthash", std::string(hash)},
          {"encresulthashsig", std::string(signature)},
          {"encresultkey", std::string(resultKey)}};
}

fenwox::TxArguments AcceptResultArguments() { return {{"acceptresult", "on"}}; }

fenwox::TxArguments RejectResultArguments() { return {{"rejectresult", "on"}}; }

base::Result<void> SendTxMessageEstablishBuyer(std::string_view txId, const bitcoin::KeyPair& key,
                                               const fenwox::Thash& workHash, const fenwox::Thash& workSecretHash) {
  fenwox::TxArguments args = EstablishBuyerArguments(workHash, workSecretHash);
  return SendTxMessage(txId, key, args);
}

base::Result<void> SendTxMessageEstablishSeller(std::string_view txId, const bitcoin::KeyPair& key,
                                                std::string_view workerURL) {
  fenwox::TxArguments args = EstablishSellerArguments(workerURL);
  return SendTxMessage(txId, key, args);
}

base::Result<void> SendTxMessagePublishBuyerSecret(std::string_view txId, const bitcoin::KeyPair& key,
                                                   const fenwox::Thash& buyerSecret) {
  fenwox::TxArguments args = PublishBuyerSecretArguments(buyerSecret);
  return SendTxMessage(txId, key, args);
}

base::Result<void> SendTxMessageRejectWork(std::string_view txId, const bitcoin::KeyPair& key) {
  fenwox::TxArguments args = RejectWorkArguments();
  return SendTxMessage(txId, key, args);
}

base::Result<void> SendTxMessageTransmitFinished(std::string_view txId, const bitcoin::KeyPair& key,
                                                 std::string_view hash, std::string_view signature,
                                                 std::string_view resultKey) {
  fenwox::TxArguments args = TransmitFinishedArguments(hash, signature, resultKey);
  return SendTxMessage(txId, key, args);
}

base::Result<void> SendTxMessageAcceptResult(std::string_view txId, const bitcoin::KeyPair& key) {
  fenwox::TxArguments args = AcceptResultArguments();
  return SendTxMessage(txId, key, args);
}

base::Result<void> SendTxMessageRejectResult(std::string_view txId, const bitcoin::KeyPair& key) {
  fenwox::TxArguments args = RejectResultArguments();
  return SendTxMessage(txId, key, args);
}

base::Result<void> SendDepositAddressRequest(const fenwox::DepositAddressRequest& request) {
  base::Values form;
  request.ToValues(form);
  std::string body = form.Encode() + "&action=requestdepositaddress";
  return postExpectingRedirect("account/" + request.Participant, std::move(body));
}

}  // namespace fenwox::common::protocol
