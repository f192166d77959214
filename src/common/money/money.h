// Money: an amount in a currency's smallest unit, with its text and JSON forms.
//
// The text form is a unit symbol, an optional blank and a decimal number
// ("BTC 1.5", "mBTC 0.25", "€5"). Parsing follows a fixed pattern and strict
// digit limits (at most 17 - log10(factor) integral digits, leading zeros
// counted, and log10(factor) fractional digits), so the amount can never
// overflow. Printing chooses the largest selectable unit that does not exceed
// the amount, and never writes trailing zeros, so `String` always parses back
// to the same value.
//
// `Money` is a plain value. Mixing currencies in `Add`, `Sub` or `Format`, and
// printing a currency without units, are programming errors (base::Fault).
// Parse errors are ordinary error values and leave the target unchanged.
// Arithmetic wraps around on overflow (there is no overflow check).
// Thread-safety: values; all shared tables are read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "common/json/writer.h"
#include "common/money/currency.h"

namespace fenwox::common::money {

struct Money {
  int64_t Amount = 0;  // in the smallest unit of the currency
  enum Currency Currency = Currency::BTC;

  // Parses the text form; on success sets both fields, on error leaves the
  // value unchanged. Errors: "Input doesn't match pattern for monetary
  // amounts: <text>", "Unsupported Currency: <symbol>", "Too many digits in
  // fractional part of <text>", "Too many digits in integral part of <text>".
  base::Result<void> Parse(std::string_view text);

  // Format(SelectUnit(), true), e.g. "mBTC 1.5".
  std::string String() const;
  // The unit used for printing (see the file comment). Faults for a currency
  // without units.
  const Unit& SelectUnit() const;
  // The amount written in `unit`, with "<symbol> " in front if `withSymbol`.
  // Faults if the unit belongs to another currency.
  std::string Format(const Unit& unit, bool withSymbol) const;

  // A JSON string holding String().
  std::string MarshalJSON() const;
  // Raw JSON bytes: a double-quoted text is parsed as it stands (no JSON
  // unescaping); anything else fails with "Illegal monetary value: [49 50]"
  // (the raw bytes as decimal values). The value is changed only on success.
  base::Result<void> UnmarshalJSON(std::string_view raw);

  // Sum and difference in the common currency; faults with "Currencies don't
  // match in Add()" / "... in Sub()" for different currencies.
  Money Add(const Money& other) const;
  Money Sub(const Money& other) const;
  Money Neg() const;

  friend bool operator==(const Money&, const Money&) = default;
};

// Parses the text form into a new value.
base::Result<Money> ParseMoney(std::string_view text);

// JSON encoding and decoding within larger documents (see common/json).
void writeJSON(json::Writer& w, const Money& m);
base::Result<void> decodeValue(const boost::json::value& v, Money& out, std::string_view field);

// "money.Money{Amount:150, Currency:BTC}": every field named, for log lines.
std::string Repr(const Money& m);

}  // namespace fenwox::common::money

// {} prints String(), e.g. "uBTC 1.5".
template <>
struct fmt::formatter<fenwox::common::money::Money> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fenwox::common::money::Money& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.String(), ctx);
  }
};
