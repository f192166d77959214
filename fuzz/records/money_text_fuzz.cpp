// Money text and JSON: parsing never crashes or overflows, and whatever
// parses prints back to a text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/money/money.h"

using fenwox::common::money::Money;
using fenwox::common::money::ParseMoney;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Money target{-3, fenwox::common::money::Currency::GBP};
  const Money before = target;
  auto r = target.Parse(text);
  if (!r) {
    if (!(target == before)) std::abort();  // a failed parse must not change the value
  } else {
    // Every parsed amount is below 10^17 in magnitude, so it prints back.
    if (target.Amount >= 100000000000000000 || target.Amount <= -100000000000000000) std::abort();
    auto back = ParseMoney(target.String());
    if (!back || !(*back == target)) std::abort();
    for (const auto* unit : fenwox::common::money::UnitsOf(target.Currency)) {
      auto again = ParseMoney(target.Format(*unit, true));
      if (!again || !(*again == target)) std::abort();
    }
  }
  Money json;
  auto j = json.UnmarshalJSON(text);
  if (j) {
    Money again;
    if (!again.UnmarshalJSON(json.MarshalJSON()) || !(again == json)) std::abort();
  }
  return 0;
}
