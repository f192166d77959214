// Currencies and the units their amounts are written in.
//
// `Currency` is a fixed enumeration. A `Unit` is one way to write amounts of a
// currency: a symbol and how many smallest units make one of it. The unit
// table, the lookup by symbol and the lookup by currency are built once, on
// first use (thread-safe static initialisation), and never change; every
// function here may be called from any thread without locking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace fenwox::common::money {

enum class Currency : int64_t {
  BTC = 0,
  EUR = 1,
  USD = 2,
  BRL = 3,
  GBP = 4,
};

// "BTC", "EUR", "USD", "BRL", "GBP"; other values "<unknown Currency:%d>".
std::string String(Currency c);
// Exactly one of the five names; otherwise "Unknown Currency: <text>".
base::Result<Currency> ParseCurrency(std::string_view text);
// Sets `c` from the name; on error `c` is unchanged.
base::Result<void> Parse(Currency& c, std::string_view text);
// As ParseCurrency, but an unknown name is a programming error (base::Fault
// with the same message).
Currency MustParseCurrency(std::string_view text);

struct Unit {
  std::string Symbol;
  enum Currency Currency = Currency::BTC;
  int64_t Factor = 1;  // smallest units per one of this unit
  bool Selectable = false;  // whether printing may choose this unit

  const std::string& String() const { return Symbol; }
};

// The unit table in its fixed order: BTC, mBTC, uBTC, satoshi, EUR, €, USD,
// $, BRL, R$, GBP, £.
std::span<const Unit> Units();
// The unit with exactly this symbol (case-sensitive), or nullptr.
const Unit* UnitBySymbol(std::string_view symbol);
// The units of a currency in table order (empty for an unknown currency).
std::span<const Unit* const> UnitsOf(Currency c);
// The first unit of the currency in table order, or nullptr if it has none.
const Unit* DefaultUnit(Currency c);

}  // namespace fenwox::common::money

template <>
struct fmt::formatter<fenwox::common::money::Currency> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(fenwox::common::money::Currency c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fenwox::common::money::String(c), ctx);
  }
};
