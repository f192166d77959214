// The transaction message rules: the phase machine that signed messages
// from a transaction's buyer and seller drive.
//
// A message is known only by its sender's role and the set of its argument
// names (the transaction id, signature and address that travel with it are
// not arguments). The rule table, in order (the first matching rule counts):
//
//   arguments                                    sender  transitions
//   workhash, worksecrethash                     buyer   ESTABLISHING -> BUYER_ESTABLISHED,
//                                                        SELLER_ESTABLISHED -> TRANSMITTING
//   workerurl                                    seller  ESTABLISHING -> SELLER_ESTABLISHED,
//                                                        BUYER_ESTABLISHED -> TRANSMITTING
//   buyersecret                                  seller  BUYER_ESTABLISHED, TRANSMITTING -> WORKING
//   rejectwork                                   seller  SELLER_ESTABLISHED, TRANSMITTING, WORKING
//                                                        -> WORK_DISPUTED
//   encresulthash, encresulthashsig, encresultkey seller WORKING -> UNVERIFIED
//   rejectresult                                 buyer   UNVERIFIED -> WORK_DISPUTED
//   acceptresult                                 buyer   every phase up to UNVERIFIED -> FINISHED
//
// Entering TRANSMITTING, WORKING or UNVERIFIED extends the deadline
// (`Timeout`) by that phase's grant (`PhaseGrants`: 2, 5 and 15 minutes
// unless the market sets others); entering FINISHED, WORK_DISPUTED or
// RESULT_DISPUTED sets it to the message's time. A transaction that is
// retired or past its deadline accepts nothing.
//
// The tables and patterns are built once and read-only; `SendMessage`
// changes the transaction it is given, so the caller applies the messages of
// one transaction one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/time.h"
#include "common/fenwox/enums.h"
#include "common/fenwox/records.h"

namespace fenwox::common::fenwox {

// A message's arguments: name to value.
using TxArguments = std::map<std::string, std::string, std::less<>>;

// The time each phase adds to a transaction's deadline when it is entered.
struct PhaseGrants {
  std::chrono::nanoseconds transmitting = std::chrono::minutes(2);
  std::chrono::nanoseconds working = std::chrono::minutes(5);
  std::chrono::nanoseconds unverified = std::chrono::minutes(15);
};

// FROM_BUYER if `participant` is the Buyer, else FROM_SELLER if it is the
// Seller, else FROM_UNKNOWN (exact comparison).
Origin Identify(const Transaction& tx, std::string_view participant);

// Applies one message from `participant`, whose signature over the message's
// document the caller has checked, and returns what became of it. An
// accepted message sets the post-phase, adds one to Revision and runs the
// arrival action of a new phase (with `grants`); a rejected one (Accepted false,
// RejectMessage set) changes nothing in the transaction. The caller fills
// Received, Document and Signature of the result. Reject messages:
// "Transaction no longer active", "Invalid message type", "Invalid
// transaction phase", a handler's error ("Published buyer's secret is
// inconsistent with WorkHash and WorkSecretHash"), or "Aborted: " and the
// failed argument check ("String \"X\" doesn't match pattern ^[0-9a-f]{64}$",
// "Could not decode signature: ...", "Signature must be 65 bytes long.
// Received: 64 bytes", "Could not verify receipt: ...", or the URL parser's
// error).
Tmessage SendMessage(Transaction& tx, base::Time now, std::string_view participant, const TxArguments& arguments,
                     const PhaseGrants& grants = {});

// Whether `tx` shows a message with these arguments from `from` applied: its
// phase is one the message leads to, or one that can follow from there, and
// every value the message records (WorkHash, WorkSecretHash, WorkerURL,
// BuyerSecret, EncryptedResultReceipt, ResultDecryptionKey) is the one in
// the arguments. For a sender whose answer was lost: the transaction tells
// whether the message took effect. False for a message that matches no rule.
bool MessageTookEffect(const Transaction& tx, Origin from, const TxArguments& arguments);

}  // namespace fenwox::common::fenwox
