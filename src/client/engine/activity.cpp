#include "client/engine/activity.h"

#include <charconv>
#include <limits>

#include "base/format.h"
#include "common/json/writer.h"

namespace fenwox::client {

base::Result<void> ParseActivityKey(std::string_view text, ActivityKey& key) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::fail(base::errorf("parsing {}: invalid syntax", base::quote(text)));
  }
  // Accumulate as a negative number so that the minimum value fits.
  int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    if (value < (std::numeric_limits<int64_t>::min() + d) / 10) {
      return base::fail(base::errorf("parsing {}: value out of range", base::quote(text)));
    }
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == std::numeric_limits<int64_t>::min()) {
      return base::fail(base::errorf("parsing {}: value out of range", base::quote(text)));
    }
    value = -value;
  }
  key = value;
  return base::ok();
}

std::string activityStateJson(const ActivityState& s) {
  common::json::Writer w;
  w.beginObject();
  w.member("Type", s.Type);
  w.key("Article");
  common::fenwox::writeJSON(w, s.Article);
  w.member("Alive", s.Alive);
  w.member("Accepted", s.Accepted);
  w.key("Amount");
  common::money::writeJSON(w, s.Amount);
  w.member("BidId", s.BidId);
  w.member("TxId", s.TxId);
  w.member("Info", s.Info);
  w.member("Phase", s.Phase);
  w.member("BytesTotal", s.BytesTotal);
  w.member("BytesToTransfer", s.BytesToTransfer);
  w.member("BytesTransferred", s.BytesTransferred);
  w.member("Started", s.Started);
  w.member("Ended", s.Ended);
  w.key("Price");
  common::money::writeJSON(w, s.Price);
  w.key("Fee");
  common::money::writeJSON(w, s.Fee);
  w.member("TransferReported", s.TransferReported);
  w.member("BytesHeld", s.BytesHeld);
  w.member("Result", s.Result);
  w.member("WaitingFor", s.WaitingFor);
  w.member("ChunksTotal", s.ChunksTotal);
  w.member("ChunksHeld", s.ChunksHeld);
  w.member("ReceiveReported", s.ReceiveReported);
  w.member("BytesReceived", s.BytesReceived);
  w.member("BytesExpected", s.BytesExpected);
  w.member("ChunksReceived", s.ChunksReceived);
  w.member("Progress", s.Progress);
  w.endObject();
  return w.take();
}

}  // namespace fenwox::client
