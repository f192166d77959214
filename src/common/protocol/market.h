// The node's operations on the market service: a nonce, the node's public
// address, placing a signed bid, polling a bid and a transaction with
// conditional requests, signed transaction messages and the deposit-address
// request.
//
// Every operation is one request over the process-wide service client
// (service.h) and returns its failure as an error value; nothing retries,
// except that PlaceBid posts a bid once more when the market refused only
// its nonce.
// Replies are read with bounds: a nonce at most 80 bytes, an address at most
// 120, a bid or transaction at most `maxRecordReply`, an unexpected answer to
// a bid at most `maxBidErrorReply`. All operations may run from many tasks at
// once; SendTxMessage changes the map it is given, so each call needs its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/bitcoin/keypair.h"
#include "common/fenwox/account_documents.h"
#include "common/fenwox/documents.h"
#include "common/fenwox/records.h"
#include "common/fenwox/values.h"
#include "common/protocol/request.h"

namespace fenwox::common::protocol {

// The longest bid or transaction JSON accepted from the market.
inline constexpr size_t maxRecordReply = 1 << 20;
// The most of an unexpected answer to a bid that goes into the error text.
inline constexpr size_t maxBidErrorReply = 64 << 10;

// A polled record: absent when the market answered 304 (the caller keeps its
// previous value), with the entity tag to send next time. `held`: the
// market said it held the poll (appliedWait), so the next poll may follow
// at once; a market that does not hold polls is polled with pauses.
template <typename T>
struct Polled {
  std::optional<T> value;
  std::string etag;
  bool held = false;
};

// GET "nonce": the first 80 bytes of the body, whatever the status.
base::Result<std::string> GetNonce();
// GET "myip": the first 120 bytes of the body, exactly as received.
base::Result<std::string> DetermineIpAddress();

// GET "bid/" + id as JSON, with "If-None-Match" when etag is not empty.
base::Result<Polled<fenwox::Bid>> FetchBid(std::string_view id, std::string_view etag);
// FetchBid as a held poll (request.h): with an etag the market may hold it
// up to `poll.wait` until the bid changes; cancelling `poll.context` cuts it.
base::Result<Polled<fenwox::Bid>> FetchBid(std::string_view id, std::string_view etag, const HeldPoll& poll);
// GET "tx/" + id, as FetchBid.
base::Result<Polled<fenwox::Transaction>> FetchTx(std::string_view id, std::string_view etag);
base::Result<Polled<fenwox::Transaction>> FetchTx(std::string_view id, std::string_view etag, const HeldPoll& poll);

// A bid the market accepted: its id ("X-Bid-Key") and, when the market
// left it unmatched and said so, its entity tag ("ETag" of the answer),
// with which its first poll can already be held; empty otherwise.
struct PlacedBid {
  std::string id;
  std::string etag;
};

// Signs the bid document with a nonce and posts it to "bid"; the new bid
// from the 303 answer. The nonce is the one the market's last answer to a
// signed request handed out (next_nonce.h) while it is fresh, else one from
// GetNonce; a bid the market refuses for its nonce (403 "Unknown, used or
// expired nonce") is posted once more with a nonce from GetNonce.
base::Result<PlacedBid> PlaceBid(const fenwox::RawBid& bid, const bitcoin::KeyPair& key);

// Adds "txid" to `arguments`, signs the message document and posts it to
// "tx/" + id; success exactly on 302 or 303. A next nonce in the answer is
// kept for the next bid (as with every accepted post).
base::Result<void> SendTxMessage(std::string_view txId, const bitcoin::KeyPair& key, fenwox::TxArguments& arguments);

// The arguments of each message a trade sends: the senders below post them,
// and a trade whose answer was lost looks for them in the transaction
// (fenwox::MessageTookEffect).
fenwox::TxArguments EstablishBuyerArguments(const fenwox::Thash& workHash, const fenwox::Thash& workSecretHash);
fenwox::TxArguments EstablishSellerArguments(std::string_view workerURL);
fenwox::TxArguments PublishBuyerSecretArguments(const fenwox::Thash& buyerSecret);
fenwox::TxArguments RejectWorkArguments();
// hash: the encrypted result's hash (hex), signature: the buyer's Base64
// signature over that text, resultKey: the result key (hex).
fenwox::TxArguments TransmitFinishedArguments(std::string_view hash, std::string_view signature,
                                              std::string_view resultKey);
fenwox::TxArguments AcceptResultArguments();
fenwox::TxArguments RejectResultArguments();

base::Result<void> SendTxMessageEstablishBuyer(std::string_view txId, const bitcoin::KeyPair& key,
                                               const fenwox::Thash& workHash, const fenwox::Thash& workSecretHash);
base::Result<void> SendTxMessageEstablishSeller(std::string_view txId, const bitcoin::KeyPair& key,
                                                std::string_view workerURL);
base::Result<void> SendTxMessagePublishBuyerSecret(std::string_view txId, const bitcoin::KeyPair& key,
                                                   const fenwox::Thash& buyerSecret);
base::Result<void> SendTxMessageRejectWork(std::string_view txId, const bitcoin::KeyPair& key);
base::Result<void> SendTxMessageTransmitFinished(std::string_view txId, const bitcoin::KeyPair& key,
                                                 std::string_view hash, std::string_view signature,
                                                 std::string_view resultKey);
base::Result<void> SendTxMessageAcceptResult(std::string_view txId, const bitcoin::KeyPair& key);
// The buyer's refusal of the result of an UNVERIFIED transaction ("rejectresult": "on").
base::Result<void> SendTxMessageRejectResult(std::string_view txId, const bitcoin::KeyPair& key);

// Posts an already signed request to "account/" + its participant with the
// action "requestdepositaddress"; success exactly on 302 or 303.
base::Result<void> SendDepositAddressRequest(const fenwox::DepositAddressRequest& request);

}  // namespace fenwox::common::protocol
