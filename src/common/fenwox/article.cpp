#include "common/fenwox/article.h"

#include "common/json/decode.h"

namespace fenwox::common::fenwox {

std::string ArticleId::FormString() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text_.size());
  for (char ch : text_) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void writeJSON(json::Writer& w, const ArticleId& a) { w.string(a.String()); }

base::Result<void> decodeValue(const boost::json::value& v, ArticleId& out, std::string_view field) {
  std::string text = out.String();
  auto r = json::decodeValue(v, text, field);
  if (!r) return r;
  out = ArticleId(std::move(text));
  return base::ok();
}

}  // namespace fenwox::common::fenwox
