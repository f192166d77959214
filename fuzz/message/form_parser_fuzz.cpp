// Parses arbitrary URL-encoded form text and media types; a parsed form must
// encode to text that parses back to the same values.
#include <cstdint>
#include <string>

#include "base/form_values.h"
#include "base/url_escape.h"
#include "net/message/media_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenwox::net::message;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseMediaType(text);
  auto v = fenwox::base::ParseQuery(text);
  if (v) {
    auto again = fenwox::base::ParseQuery(v->Encode());
    if (!again || again->map() != v->map()) __builtin_trap();
  }
  auto unescaped = fenwox::base::queryUnescape(text);
  if (unescaped && fenwox::base::queryUnescape(fenwox::base::queryEscape(*unescaped)).value_or("") != *unescaped) __builtin_trap();
  return 0;
}
