// Building blocks of the field-naming record notation used in log lines
// (`Repr`): Name{Field:value, Field:value}. Texts are quoted with escapes,
// times are quoted RFC 3339, fixed-size values print as
// fenwox.Thash("<hex>"), absent optional values print nil.
// Thread-safety: free functions and a local builder; no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/format.h"
#include "base/time.h"

namespace fenwox::common::fenwox {

class ReprBuilder {
 public:
  explicit ReprBuilder(std::string_view name) : out_(name) { out_.push_back('{'); }
  ReprBuilder& field(std::string_view name, std::string_view value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_.append(name).push_back(':');
    out_.append(value);
    return *this;
  }
  std::string done() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

inline std::string reprTime(const base::Time& t) { return base::quote(base::formatRFC3339(t)); }

// An optional text, time or fixed-size value, or nil.
template <typename T>
std::string reprOptional(const std::optional<T>& v) {
  if (!v) return "nil";
  if constexpr (std::is_same_v<T, std::string>) {
    return base::quote(*v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return reprTime(*v);
  } else {
    return Repr(*v);
  }
}

}  // namespace fenwox::common::fenwox
