// Storage keys from outside (paths such as /file/<key>, JSON chunk lists): a
// text parses or fails cleanly; what parses prints back in lower case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "oxel/key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = fenwox::oxel::ParseKey(text);
  if (key) {
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if (key->String() != lower) std::abort();
  }
  fenwox::oxel::SKey target;
  (void)target.UnmarshalJSON(text);
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (!ec) (void)fenwox::oxel::keyFromJson(value);
  return 0;
}
