// The raw text of strings in parsed documents: for every string value the
// raw text is a JSON string, found in the document, that decodes to the
// value; without a backslash it is the value itself in quotes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/json/decode.h"

namespace json = fenwox::common::json;

namespace {

void check(const boost::json::value& v, std::string_view doc) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      std::string raw = json::rawText(v);
      std::string_view value(v.get_string().data(), v.get_string().size());
      if (doc.find(raw) == std::string_view::npos) std::abort();
      if (raw.find('\\') == std::string::npos) {
        if (raw.substr(1, raw.size() - 2) != value) std::abort();
        break;
      }
      auto again = json::parse(raw);
      if (!again || !again->value().is_string()) std::abort();
      const auto& decoded = again->value().get_string();
      if (std::string_view(decoded.data(), decoded.size()) != value) std::abort();
      break;
    }
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) check(e, doc);
      break;
    case boost::json::kind::object:
      for (const auto& m : v.get_object()) check(m.value(), doc);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(doc);
  if (parsed) check(parsed->value(), doc);
  return 0;
}
