/*
 * Converts an account to and from JSON by way of an intermediate shape, and renders it as text for
 * diagnostics. Writing pairs the account's single currency with each of its two amounts; reading
 * splits the two money values again once their currencies are known to match. Both decoders work
 * on a local value and assign to the target only after the last check, so a failed decode changes
 * nothing.
 */
#include "common/fenwox/account.h"

#include <boost/json/value.hpp>

#include "base/format.h"
#include "common/fenwox/repr.h"
#include "common/json/decode.h"

namespace fenwox::common::fenwox {

namespace {
// The one currency is repeated in both balances: 500 available and 20 blocked in BTC become two
// BTC money values. That is why decoding has to compare the currencies.
ParticipantAccountJSON toJSONShape(const ParticipantAccount& a) {
  return ParticipantAccountJSON{
      a.Participant,
      a.LastMovementKey,
      money::Money{a.AvailableAmount, a.Currency},
      money::Money{a.BlockedAmount, a.Currency},
      a.DepositInfo,
      a.LastDepositInfo,
      a.DepositAddressRequest,
  };
}
}  // namespace

void writeJSON(json::Writer& w, const ParticipantAccountJSON& a) {
  w.beginObject();
  w.field("Participant", a.Participant);
  w.field("LastMovementKey", a.LastMovementKey);
  w.field("Available", a.Available);
  w.field("Blocked", a.Blocked);
  w.field("DepositInfo", a.DepositInfo);
  w.field("LastDepositInfo", a.LastDepositInfo);
  w.field("DepositAddressRequest", a.DepositAddressRequest);
  w.endObject();
}

// Goes through the JSON shape, so key names and their order are defined in one place for both
// types.
void writeJSON(json::Writer& w, const ParticipantAccount& a) { writeJSON(w, toJSONShape(a)); }

base::Result<void> decodeValue(const boost::json::value& v, ParticipantAccountJSON& out, std::string_view) {
  static constexpr std::string_view R = "ParticipantAccountJSON";
  auto obj = json::recordObject(v, R);
  if (!obj) return base::fail(obj.error());
  // A null pointer without an error means there is no object to read; `out` keeps its value.
  if (*obj == nullptr) return base::ok();
  const auto& o = **obj;
  // The fields are decoded into a copy, because a later field may fail after earlier ones were
  // stored.
  ParticipantAccountJSON a = out;
  json::Fields f(o, R);
  f.decode("Participant", a.Participant)
      .decode("LastMovementKey", a.LastMovementKey)
      .decode("Available", a.Available)
      .decode("Blocked", a.Blocked)
      .decode("DepositInfo", a.DepositInfo)
      .decode("LastDepositInfo", a.LastDepositInfo)
      .decode("DepositAddressRequest", a.DepositAddressRequest);
  if (!f.ok()) return base::fail(f.error());
  out = std::move(a);
  return base::ok();
}

// Null is handled here and not left to the shape's decoder: that one would succeed with an
// untouched default shape, and its zero balances would then overwrite the account.
base::Result<void> decodeValue(const boost::json::value& v, ParticipantAccount& out, std::string_view field) {
  // The JSON shape is decoded from scratch: balances missing from the
  // document are zero, not the account's previous ones.
  // JSON null is no account at all and leaves this one as it is.
  if (v.is_null()) return base::ok();
  ParticipantAccountJSON j;
  // `field` is passed along to fit the signature; the shape's decoder ignores it.
  auto r = decodeValue(v, j, field);
  if (!r) return r;
  if (j.Available.Currency != j.Blocked.Currency) {
    return base::fail(base::errorf("Different currencies for blocked and available"));
  }
  // Nothing can fail from here on. LastMovementKey is left out of the assignments, so a key
  // present in the document is decoded but has no effect on the account.
  out.Participant = std::move(j.Participant);
  out.Currency = j.Available.Currency;
  out.AvailableAmount = j.Available.Amount;
  out.BlockedAmount = j.Blocked.Amount;
  out.DepositInfo = std::move(j.DepositInfo);
  out.LastDepositInfo = j.LastDepositInfo;
  out.DepositAddressRequest = std::move(j.DepositAddressRequest);
  return base::ok();
}

std::string ParticipantAccount::MarshalJSON() const {
  json::Writer w;
  writeJSON(w, *this);
  return w.take();
}

base::Result<void> ParticipantAccount::UnmarshalJSON(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v) return base::fail(v.error());
  return decodeValue(*v, *this, "");
}

// Shows the in-memory fields, not the JSON shape: one currency and two plain integer amounts.
std::string Repr(const ParticipantAccount& a) {
  return ReprBuilder("fenwox.ParticipantAccount")
      .field("Participant", base::quote(a.Participant))
      .field("LastMovementKey", reprOptional(a.LastMovementKey))
      .field("Currency", money::String(a.Currency))
      .field("AvailableAmount", fmt::format("{}", a.AvailableAmount))
      .field("BlockedAmount", fmt::format("{}", a.BlockedAmount))
      .field("DepositInfo", base::quote(a.DepositInfo))
      .field("LastDepositInfo", reprTime(a.LastDepositInfo))
      .field("DepositAddressRequest", base::quote(a.DepositAddressRequest))
      .done();
}

}  // namespace fenwox::common::fenwox
