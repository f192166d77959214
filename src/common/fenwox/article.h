// ArticleId: the name of a kind of work that is traded. Buyers and sellers of
// the same article are matched. A plain value; JSON form: a string.
#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "common/json/writer.h"

namespace fenwox::common::fenwox {

class ArticleId {
 public:
  ArticleId() = default;
  explicit ArticleId(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  // The text escaped as a URL query component: blank as "+", every byte
  // other than A-Z a-z 0-9 - _ . ~ as %XX with upper-case hex.
  std::string FormString() const;
  bool empty() const { return text_.empty(); }

  friend bool operator==(const ArticleId&, const ArticleId&) = default;
  friend auto operator<=>(const ArticleId&, const ArticleId&) = default;

 private:
  std::string text_;
};

void writeJSON(json::Writer& w, const ArticleId& a);
base::Result<void> decodeValue(const boost::json::value& v, ArticleId& out, std::string_view field);

}  // namespace fenwox::common::fenwox

template <>
struct std::hash<fenwox::common::fenwox::ArticleId> {
  size_t operator()(const fenwox::common::fenwox::ArticleId& a) const noexcept {
    return std::hash<std::string>()(a.String());
  }
};

template <>
struct fmt::formatter<fenwox::common::fenwox::ArticleId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fenwox::common::fenwox::ArticleId& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
