// Activities: the buys and sells that the node runs, as the activity manager,
// the worker manager and the local web service see them.
//
// An `Activity` is owned by shared pointers: its creator (the buy endpoint or a
// worker's offer loop) holds one while it runs, the activity manager holds one
// while the activity is registered or in the history. `ActivityState` is a
// plain snapshot, free to copy between threads. Keys are unique over the
// process's life and shared between activities and mandates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/engine/engine_types.h"

namespace fenwox::client {

using ActivityKey = std::int64_t;

// Reads a decimal signed 64-bit number into `key`; on error `key` is left as it was.
base::Result<void> ParseActivityKey(std::string_view text, ActivityKey& key);

// The error of every interrupted wait of the trading engine, returned as is.
inline const base::Error ErrInterrupted = base::Error::sentinel("The request was interrupted");

// The report of one activity (`GetState`); the local API sends it as JSON with
// the field names as keys, in this order.
struct ActivityState {
  std::string Type;  // "BUY", "SELL" or "BidType(n)"
  ArticleId Article;
  bool Alive = false;
  bool Accepted = false;
  Money Amount;
  std::string BidId;
  std::string TxId;
  std::string Info;   // the text of the error the activity ended with
  std::string Phase;  // transaction phase, bid state, "LOCAL (#k)" or empty
  int64_t BytesTotal = 0;
  int64_t BytesToTransfer = 0;
  int64_t BytesTransferred = 0;
  // Beyond the fields above, which keep their names and order, what the UI
  // shows of an activity:
  std::string Started;        // RFC 3339
  std::string Ended;          // RFC 3339, empty while the activity runs
  Money Price;                // the price it was cleared at (zero before)
  Money Fee;                  // the transaction's fee (zero without one)
  // Whether a chunked transfer reported its progress, and then how many
  // bytes of the work the seller already held (not sent).
  bool TransferReported = false;
  int64_t BytesHeld = 0;
  std::string Result;         // "/file/" + the result's key, or empty
  // What a waiting activity needs to go on, for example "a BUY mandate for
  // article gzip"; empty when it waits for nothing of the user's.
  std::string WaitingFor;
  // A chunked transfer's chunks: the work's count, and those the seller held
  // (a buy: as the wish list told; a sell: found in its store so far).
  int64_t ChunksTotal = 0;
  int64_t ChunksHeld = 0;
  // Whether a sell's receiver reported what it received of the work, and then
  // the bytes that came (of BytesExpected, 0 when not known) and the chunks.
  bool ReceiveReported = false;
  int64_t BytesReceived = 0;
  int64_t BytesExpected = 0;
  int64_t ChunksReceived = 0;
  // The progress column's text (activity_progress.h).
  std::string Progress;

  friend bool operator==(const ActivityState&, const ActivityState&) = default;
};

// The JSON object of a state, fields in declared order, without a line feed.
std::string activityStateJson(const ActivityState& state);

class Trade;

class Activity {
 public:
  virtual ~Activity() = default;
  virtual ActivityKey GetKey() const = 0;
  // A fresh report; safe at any time, also after Dispose.
  virtual ActivityState GetState() const = 0;
  virtual Trade& GetTrade() = 0;
  // Grants clearance to trade at `price`; false if the trade is local-only or already cleared.
  virtual bool Publish(const Money& price) = 0;
};

}  // namespace fenwox::client
