/*
 * Converts money between integer amounts and text. Parsing splits the text with one regular
 * expression, finds the unit by symbol and sums digits scaled by the unit's factor; printing
 * selects a unit and divides by its factor. The JSON functions add or strip quotes around the same
 * text, so both forms share one grammar. The digit loops are exact because the factors are powers
 * of ten.
 */
#include "common/money/money.h"

#include <re2/re2.h>

#include <boost/json/value.hpp>

#include "base/fault.h"
#include "base/format.h"
#include "common/json/decode.h"

namespace fenwox::common::money {

namespace {

// Symbol, optional blank, optional sign, integral digits, optional fraction.
// RE2 works on UTF-8 by default, so €, $ and £ are whole characters in the class.
const RE2& amountPattern() {
  // The symbol group takes a run of letters and signs, so "XYZ 1" matches here and is refused
  // later by the unit lookup.
  static const RE2 re("^([A-Za-z\u20ac$\u00a3]+) ?(-)?([0-9]+)(?:\\.([0-9]+))?$");
  if (!re.ok()) base::fault("Money pattern does not compile: {}", re.error());
  return re;
}

constexpr int64_t kIntegralLimit = 1000000000000000000;  // 10^18

// The absolute amount; unsigned so that the most negative amount has one too.
uint64_t absolute(int64_t amount) {
  // Subtracting after the cast avoids signed overflow: the minimum -2^63 becomes 2^63.
  return amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
}

void formatAmount(std::string& out, uint64_t a, int64_t factor) {
  auto f = static_cast<uint64_t>(factor);
  uint64_t q = a / f;
  fmt::format_to(std::back_inserter(out), "{}", q);
  uint64_t r = a - q * f;
  if (r == 0) return;
  out.push_back('.');
  // Each step writes one digit and stops once nothing remains. For 150 with factor 100, q is 1 and
  // r is 50; d = 10 writes 5 and leaves 0, giving 1.5. For 1, d = 10 first writes the 0 needed in
  // 0.01.
  for (uint64_t d = f / 10; d > 0 && r > 0; d /= 10) {
    out.push_back(static_cast<char>('0' + r / d));
    r %= d;
  }
}

}  // namespace

base::Result<Money> ParseMoney(std::string_view text) {
  re2::StringPiece symbol, sign, integral, fraction;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), amountPattern(), &symbol, &sign, &integral,
                      &fraction)) {
    return base::fail(base::errorf("Input doesn't match pattern for monetary amounts: {}", text));
  }
  const Unit* unit = UnitBySymbol(std::string_view(symbol.data(), symbol.size()));
  if (unit == nullptr) {
    return base::fail(base::errorf("Unsupported Currency: {}", std::string_view(symbol.data(), symbol.size())));
  }
  int64_t total = 0;
  int64_t m = unit->Factor;
  for (char c : fraction) {
    // Dividing first gives the first digit a tenth of the unit. At factor 100 two digits fit, and
    // a third brings m to 0 and fails, even when it is a zero.
    m /= 10;
    if (m == 0) return base::fail(base::errorf("Too many digits in fractional part of {}", text));
    total += (c - '0') * m;
  }
  m = unit->Factor;
  for (size_t i = integral.size(); i-- > 0;) {
    total += (integral[i] - '0') * m;
    // m < 10^18 here, so m * 10 < 10^19 fits in an unsigned 64-bit word.
    uint64_t next = static_cast<uint64_t>(m) * 10;
    // Tested after each digit, the last included. With factor 10^8 the ninth digit leaves m at
    // 10^17 and passes, while a tenth reaches 10^18 and fails, so a result stays below 10^17.
    if (next >= static_cast<uint64_t>(kIntegralLimit)) {
      return base::fail(base::errorf("Too many digits in integral part of {}", text));
    }
    m = static_cast<int64_t>(next);
  }
  return Money{sign == "-" ? -total : total, unit->Currency};
}

base::Result<void> Money::Parse(std::string_view text) {
  auto r = ParseMoney(text);
  if (!r) return base::fail(r.error());
  *this = *r;
  return base::ok();
}

const Unit& Money::SelectUnit() const {
  auto units = UnitsOf(Currency);
  if (units.empty()) base::fault("No unit found for Currency: {}", money::String(Currency));
  uint64_t a = absolute(Amount);
  if (a == 0) {
    const Unit* d = DefaultUnit(Currency);
    if (d == nullptr) base::fault("No default unit found for Currency: {}", money::String(Currency));
    return *d;
  }
  const Unit* candidate = nullptr;
  for (const Unit* u : units) {
    // Units run from large to small. For 1 satoshi, uBTC becomes the candidate although 100
    // exceeds 1; satoshi then ends the loop without replacing it, giving "uBTC 0.01".
    if (u->Selectable) candidate = u;
    if (static_cast<uint64_t>(u->Factor) <= a && candidate != nullptr) break;
  }
  if (candidate == nullptr) base::fault("No selectable unit found");
  return *candidate;
}

std::string Money::Format(const Unit& unit, bool withSymbol) const {
  if (unit.Currency != Currency) {
    base::fault("Currencies don't match: [{}] [{} -> {}]", money::String(Currency), unit.Symbol,
                money::String(unit.Currency));
  }
  std::string out;
  if (withSymbol) {
    out += unit.Symbol;
    out.push_back(' ');
  }
  if (Amount < 0) out.push_back('-');
  formatAmount(out, absolute(Amount), unit.Factor);
  return out;
}

std::string Money::String() const { return Format(SelectUnit(), true); }

std::string Money::MarshalJSON() const {
  // The text form consists of letters, €, $, £, digits, blank, '-' and '.',
  // none of which needs escaping.
  std::string out = "\"";
  out += String();
  out.push_back('"');
  return out;
}

base::Result<void> Money::UnmarshalJSON(std::string_view raw) {
  // The size check keeps a lone quote, which is both first and last byte, from passing and making
  // the length wrap.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') return Parse(raw.substr(1, raw.size() - 2));
  return base::fail(base::errorf("Illegal monetary value: {}", base::byteList(raw)));
}

Money Money::Add(const Money& other) const {
  if (Currency != other.Currency) base::fault("Currencies don't match in Add()");
  // Wraps around like two's-complement hardware instead of being undefined.
  return Money{static_cast<int64_t>(static_cast<uint64_t>(Amount) + static_cast<uint64_t>(other.Amount)), Currency};
}

Money Money::Sub(const Money& other) const {
  if (Currency != other.Currency) base::fault("Currencies don't match in Sub()");
  return Money{static_cast<int64_t>(static_cast<uint64_t>(Amount) - static_cast<uint64_t>(other.Amount)), Currency};
}

// The minimum amount has no positive counterpart and negates to itself.
Money Money::Neg() const { return Money{static_cast<int64_t>(0 - static_cast<uint64_t>(Amount)), Currency}; }

void writeJSON(json::Writer& w, const Money& m) { w.raw(m.MarshalJSON()); }

base::Result<void> decodeValue(const boost::json::value& v, Money& out, std::string_view) {
  return out.UnmarshalJSON(json::rawText(v));
}

std::string Repr(const Money& m) {
  return fmt::format("money.Money{{Amount:{}, Currency:{}}}", m.Amount, money::String(m.Currency));
}

}  // namespace fenwox::common::money
