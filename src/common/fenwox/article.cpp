/*
 * Turns article names into their query-escaped form and converts them to and from JSON strings.
 */
#include "common/fenwox/article.h"

#include "base/url_escape.h"
#include "common/json/decode.h"

namespace fenwox::common::fenwox {

std::string ArticleId::FormString() const { return base::queryEscape(text_); }

void writeJSON(json::Writer& w, const ArticleId& a) { w.string(a.String()); }

base::Result<void> decodeValue(const boost::json::value& v, ArticleId& out, std::string_view field) {
  // The text starts as the present value and `out` is assigned only after decoding succeeds, so a
  // failure leaves it unchanged.
  std::string text = out.String();
  auto r = json::decodeValue(v, text, field);
  if (!r) return r;
  out = ArticleId(std::move(text));
  return base::ok();
}

}  // namespace fenwox::common::fenwox
