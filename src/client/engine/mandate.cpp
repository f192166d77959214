#include "client/engine/mandate.h"

#include "client/engine/trade.h"
#include "common/json/writer.h"

namespace fenwox::client {

Mandate::Mandate(const MandateInfo& terms) : terms_(terms) {}

bool Mandate::Apply(Activity& activity, const base::Time& now) {
  std::lock_guard lock(mutex_);
  if (expired_) return false;
  Trade& t = activity.GetTrade();
  if (t.article() != terms_.Article || t.bidType() != terms_.Type) return false;
  // Only an activity that still waits for clearance counts: a disposed or
  // finished one would use up a trade for nothing.
  if (!t.waitingForClearance()) return false;
  if (terms_.UseTradesLeft && terms_.TradesLeft <= 0) {
    expired_ = true;
    return false;
  }
  if (terms_.UseUntil && !(terms_.Until > now)) {
    expired_ = true;
    return false;
  }
  bool published = t.Publish(terms_.Price);
  if (published) --terms_.TradesLeft;
  return published;
}

bool Mandate::Expired() const {
  std::lock_guard lock(mutex_);
  return expired_;
}

MandateInfo Mandate::GetInfo() const {
  std::lock_guard lock(mutex_);
  return terms_;
}

std::string mandateInfoJson(const MandateInfo& m) {
  common::json::Writer w;
  w.beginObject();
  w.key("Type");
  common::fenwox::writeJSON(w, m.Type);
  w.key("Article");
  common::fenwox::writeJSON(w, m.Article);
  w.key("Price");
  common::money::writeJSON(w, m.Price);
  w.member("UseTradesLeft", m.UseTradesLeft);
  w.member("TradesLeft", m.TradesLeft);
  w.member("UseUntil", m.UseUntil);
  w.member("Until", m.Until);
  w.endObject();
  return w.take();
}

}  // namespace fenwox::client
