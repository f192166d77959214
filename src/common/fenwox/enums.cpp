/*
 * Converts the enumerations to text and JSON and back. In JSON the phase, the relation type and
 * the movement type appear as names, and the others as numbers. Names are written through
 * `String`; phases and movement types are read by looking for the value with that name, while
 * relation types are compared with their two literals. A value outside an enumeration can still be
 * printed, but the text is then a fallback and not a name. The decoders of named values assign
 * their target last, so an error leaves it unchanged.
 */
#include "common/fenwox/enums.h"

#include <array>

#include <boost/json/value.hpp>

#include "base/format.h"
#include "common/json/decode.h"

namespace fenwox::common::fenwox {

namespace {

// The position is the phase's number, used in both directions, so the order must follow the enum
// and a new phase needs its name at the matching place.
constexpr std::array<std::string_view, 9> kPhaseNames = {
    "ESTABLISHING", "BUYER_ESTABLISHED", "SELLER_ESTABLISHED", "TRANSMITTING", "WORKING",
    "UNVERIFIED",   "FINISHED",          "WORK_DISPUTED",      "RESULT_DISPUTED",
};

// Starts at value 1: DEPOSIT is 1 and stands at index 0, TRANSACTION_REIMBURSE is 8 and stands at
// index 7.
constexpr std::array<std::string_view, 8> kMovementNames = {
    "DEPOSIT",     "WITHDRAWAL",         "WITHDRAWAL_REIMBURSE", "BID", "BID_REIMBURSE",
    "TRANSACTION", "TRANSACTION_FINISH", "TRANSACTION_REIMBURSE",
};

// The length check refuses a lone quote, which would count as both first and last character, and
// lets callers cut out `size() - 2` characters without wrapping below zero.
bool isQuoted(std::string_view raw) { return raw.size() >= 2 && raw.front() == '"' && raw.back() == '"'; }

// Adds quotes without escaping, which suffices for phase texts: neither the names nor the unknown
// form contain a quote or a backslash.
std::string quotedText(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out.push_back('"');
  return out;
}

}  // namespace

std::string String(BidType t) {
  switch (t) {
    case BidType::BUY: return "BUY";
    case BidType::SELL: return "SELL";
  }
  // Reached by numbers cast to the type without a matching enumerator; 7 gives "BidType(7)".
  return fmt::format("BidType({})", static_cast<int>(t));
}

// Both names are plain letters, so they need no query escaping.
std::string FormString(BidType t) { return String(t); }

std::string String(BidState s) {
  switch (s) {
    case BidState::INQUEUE: return "INQUEUE";
    case BidState::PLACED: return "PLACED";
    case BidState::MATCHED: return "MATCHED";
    case BidState::EXPIRED: return "EXPIRED";
  }
  return fmt::format("BidState({})", static_cast<int>(s));
}

// Prints the bare number, unlike the bid states.
std::string String(TxState s) { return fmt::format("{}", static_cast<int>(s)); }

std::string String(TxPhase p) {
  auto v = static_cast<int>(p);
  // The value is checked at both ends before it is used as an index; 9 gives "<Unknown TxPhase
  // 9>".
  if (v >= 0 && v < static_cast<int>(kPhaseNames.size())) return std::string(kPhaseNames[v]);
  return fmt::format("<Unknown TxPhase {}>", v);
}

std::string String(Origin o) {
  switch (o) {
    case Origin::FROM_BUYER: return "Buyer";
    case Origin::FROM_SELLER: return "Seller";
    case Origin::FROM_UNKNOWN: return "Unknown";
  }
  return "From Invalid";
}

// The two names are also the JSON form, and `UnmarshalJSON` repeats them as literals, so both
// places must change together.
std::string String(RelationType r) {
  switch (r) {
    case RelationType::TRUSTS: return "trusts";
    case RelationType::WORKSFOR: return "worksfor";
  }
  return fmt::format("<invalid relation type: {}>", static_cast<int64_t>(r));
}

std::string String(AccountMovementType t) {
  auto v = static_cast<int>(t);
  // Value 4 reads index 3, "BID". 0 and 9 fall through to the invalid form.
  if (v >= 1 && v <= static_cast<int>(kMovementNames.size())) return std::string(kMovementNames[v - 1]);
  return fmt::format("<Invalid Account Movement Type: {}>", v);
}

std::string String(DepositType t) { return fmt::format("{}", static_cast<int64_t>(t)); }

base::Result<TxPhase> ParseTxPhase(std::string_view text) {
  // The match is exact, including case, and the index found is the value: "WORKING" gives 4. The
  // text of an unknown phase is not accepted back.
  for (size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (text == kPhaseNames[i]) return static_cast<TxPhase>(i);
  }
  return base::fail(base::errorf("Invalid phase {}", base::quote(text)));
}

// Tries each value's own text, so "<Invalid Account Movement Type: 0>" reads back as 0 while the
// same form with 9 is refused. The upper bound has to grow with the table of names.
base::Result<AccountMovementType> ParseAccountMovementType(std::string_view text) {
  // Value 0 has no name; its text is the "invalid" form, which is compared too.
  for (int v = 0; v <= 8; ++v) {
    auto t = static_cast<AccountMovementType>(v);
    if (String(t) == text) return t;
  }
  return base::fail(base::errorf("invalid input: {}", base::quote(text)));
}

// Lists the bytes for error messages: the two characters "4" and "2" give []byte{0x34, 0x32}, and
// empty input gives []byte{}.
std::string hexByteList(std::string_view raw) {
  std::string out = "[]byte{";
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:#x}", static_cast<unsigned char>(raw[i]));
  }
  out.push_back('}');
  return out;
}

std::string MarshalJSON(TxPhase p) { return quotedText(String(p)); }

base::Result<void> UnmarshalJSON(TxPhase& p, std::string_view raw) {
  // Works on the raw JSON text, so null or a number is refused here. Escapes inside the quotes are
  // not decoded; the characters are compared as they stand.
  if (!isQuoted(raw)) return base::fail(base::errorf("Innvalid phase JSON: {}", hexByteList(raw)));
  auto r = ParseTxPhase(raw.substr(1, raw.size() - 2));
  if (!r) return base::fail(r.error());
  p = *r;
  return base::ok();
}

std::string MarshalJSON(RelationType r) { return json::quoteString(String(r)); }

base::Result<void> UnmarshalJSON(RelationType& r, std::string_view raw) {
  if (!isQuoted(raw)) return base::fail(base::errorf("Innvalid relation type JSON: {}", hexByteList(raw)));
  std::string_view text = raw.substr(1, raw.size() - 2);
  if (text == "trusts") {
    r = RelationType::TRUSTS;
  } else if (text == "worksfor") {
    r = RelationType::WORKSFOR;
  } else {
    // A fixed error value that callers can test for, where an unknown phase gets a message quoting
    // its text.
    return base::fail(ErrNoSuchRelationType);
  }
  return base::ok();
}

std::string MarshalJSON(AccountMovementType t) { return json::quoteString(String(t)); }

base::Result<void> UnmarshalJSON(AccountMovementType& t, std::string_view raw) {
  // Parses the JSON properly, so escapes in the string are decoded before the name is looked up.
  auto v = json::parse(raw);
  if (!v) return base::fail(v.error());
  return decodeValue(*v, t, "");
}

void writeJSON(json::Writer& w, BidType v) { w.integer(static_cast<int64_t>(v)); }
void writeJSON(json::Writer& w, BidState v) { w.integer(static_cast<int64_t>(v)); }
void writeJSON(json::Writer& w, TxState v) { w.integer(static_cast<int64_t>(v)); }
void writeJSON(json::Writer& w, TxPhase v) { w.string(String(v)); }
void writeJSON(json::Writer& w, Origin v) { w.integer(static_cast<int64_t>(v)); }
void writeJSON(json::Writer& w, RelationType v) { w.string(String(v)); }
void writeJSON(json::Writer& w, AccountMovementType v) { w.string(String(v)); }
void writeJSON(json::Writer& w, DepositType v) { w.integer(static_cast<int64_t>(v)); }

base::Result<void> decodeValue(const boost::json::value& v, BidType& out, std::string_view field) {
  return json::decodeNumberEnum(v, out, field);
}
base::Result<void> decodeValue(const boost::json::value& v, BidState& out, std::string_view field) {
  return json::decodeNumberEnum(v, out, field);
}
base::Result<void> decodeValue(const boost::json::value& v, TxState& out, std::string_view field) {
  return json::decodeNumberEnum(v, out, field);
}
base::Result<void> decodeValue(const boost::json::value& v, Origin& out, std::string_view field) {
  return json::decodeNumberEnum(v, out, field);
}
base::Result<void> decodeValue(const boost::json::value& v, DepositType& out, std::string_view field) {
  return json::decodeNumberEnum(v, out, field);
}
base::Result<void> decodeValue(const boost::json::value& v, TxPhase& out, std::string_view) {
  // Goes back to the raw text so that the quote check and its error message apply here too; the
  // field name is not used.
  return UnmarshalJSON(out, json::rawText(v));
}
base::Result<void> decodeValue(const boost::json::value& v, RelationType& out, std::string_view) {
  return UnmarshalJSON(out, json::rawText(v));
}
base::Result<void> decodeValue(const boost::json::value& v, AccountMovementType& out, std::string_view field) {
  std::string text;
  // Only this step reports the field name; an unknown movement name fails below with a message
  // that quotes just the text.
  auto r = json::decodeValue(v, text, field);
  if (!r) return r;
  auto t = ParseAccountMovementType(text);
  if (!t) return base::fail(t.error());
  out = *t;
  return base::ok();
}

}  // namespace fenwox::common::fenwox
