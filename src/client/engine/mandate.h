// Mandate: a standing permission to trade automatically — publish buys (or
// sells) of one article at one price, at most so many times and/or until a
// time. The web interface creates mandates; the activity manager applies
// them to activities that wait for clearance.
//
// Shared by pointer between the manager's table and its readers. Every field
// is guarded by the mandate's own lock, which is taken inside the activity
// manager's lock and before a trade's lock (Apply publishes under it).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/time.h"
#include "client/engine/activity.h"
#include "client/engine/engine_types.h"

namespace fenwox::client {

// The report of a mandate; the local API sends it as JSON with the field names as keys.
struct MandateInfo {
  BidType Type{};
  ArticleId Article;
  Money Price;
  bool UseTradesLeft = false;
  int64_t TradesLeft = 0;
  bool UseUntil = false;
  base::Time Until;

  friend bool operator==(const MandateInfo&, const MandateInfo&) = default;
};

// The JSON object of a mandate's report, fields in declared order, without a line feed.
std::string mandateInfoJson(const MandateInfo& info);

class Mandate {
 public:
  // A mandate with the given terms (not expired).
  explicit Mandate(const MandateInfo& terms);
  Mandate(const Mandate&) = delete;
  Mandate& operator=(const Mandate&) = delete;

  // Publishes the activity at the mandate's price if it matches, still
  // waits for clearance (Trade::waitingForClearance) and the mandate has
  // trades and time left; marks the mandate expired when it meets such an
  // activity after its last trade or its time. True if the activity was
  // published.
  bool Apply(Activity& activity, const base::Time& now);
  bool Expired() const;
  MandateInfo GetInfo() const;

 private:
  mutable std::mutex mutex_;
  bool expired_ = false;
  MandateInfo terms_;
};

}  // namespace fenwox::client
