/*
 * Maps currency codes to enum values and back, and answers unit lookups from one static table. The
 * other name parsers go through ParseCurrency, so they share its matching and error text. The unit
 * functions return pointers and spans into that table, which stay valid until static destruction.
 */
#include "common/money/currency.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "base/fault.h"

namespace fenwox::common::money {

namespace {

constexpr int64_t kCurrencyCount = 5;
// Indexed by enum value, so the order must follow the enumerators 0 to 4 without gaps.
constexpr std::array<std::string_view, kCurrencyCount> kCurrencyNames = {"BTC", "EUR", "USD", "BRL", "GBP"};

// The unit table and its two lookups, built once and read-only afterwards.
struct Tables {
  std::vector<Unit> units;
  // Keys are views of the Symbol strings inside units and values point at its elements, so units
  // must not grow or move once this is filled.
  std::unordered_map<std::string_view, const Unit*> bySymbol;
  std::array<std::vector<const Unit*>, kCurrencyCount> byCurrency;

  Tables() {
    // Order matters: the first unit of a currency is its default, and Money::SelectUnit relies on
    // factors that do not increase within a currency.
    units = {
        {"BTC", Currency::BTC, 100000000, true},       {"mBTC", Currency::BTC, 100000, true},
        {"uBTC", Currency::BTC, 100, true},            {"satoshi", Currency::BTC, 1, false},
        {"EUR", Currency::EUR, 1000000000, true},      {"\u20ac", Currency::EUR, 1000000000, false},
        {"USD", Currency::USD, 1000000000, true},      {"$", Currency::USD, 1000000000, false},
        {"BRL", Currency::BRL, 1000000000, true},      {"R$", Currency::BRL, 1000000000, false},
        {"GBP", Currency::GBP, 1000000000, true},      {"\u00a3", Currency::GBP, 1000000000, false},
    };
    for (const Unit& u : units) {
      bySymbol.emplace(u.Symbol, &u);
      byCurrency[static_cast<size_t>(u.Currency)].push_back(&u);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::string String(Currency c) {
  auto v = static_cast<int64_t>(c);
  // An enum variable can hold a number outside the enumerators, so the range is checked before
  // indexing.
  if (v >= 0 && v < kCurrencyCount) return std::string(kCurrencyNames[v]);
  return fmt::format("<unknown Currency:{}>", v);
}

base::Result<Currency> ParseCurrency(std::string_view text) {
  for (int64_t i = 0; i < kCurrencyCount; ++i) {
    if (text == kCurrencyNames[i]) return static_cast<Currency>(i);
  }
  return base::fail(base::errorf("Unknown Currency: {}", text));
}

base::Result<void> Parse(Currency& c, std::string_view text) {
  auto r = ParseCurrency(text);
  if (!r) return base::fail(r.error());
  c = *r;
  return base::ok();
}

Currency MustParseCurrency(std::string_view text) {
  auto r = ParseCurrency(text);
  if (!r) throw base::Fault(r.error().message());
  return *r;
}

std::span<const Unit> Units() { return tables().units; }

const Unit* UnitBySymbol(std::string_view symbol) {
  const auto& m = tables().bySymbol;
  auto it = m.find(symbol);
  return it == m.end() ? nullptr : it->second;
}

std::span<const Unit* const> UnitsOf(Currency c) {
  auto v = static_cast<int64_t>(c);
  if (v < 0 || v >= kCurrencyCount) return {};
  return tables().byCurrency[v];
}

const Unit* DefaultUnit(Currency c) {
  auto units = UnitsOf(c);
  return units.empty() ? nullptr : units.front();
}

}  // namespace fenwox::common::money
