// Activity keys from outside (the revoke form): a text parses to the number
// it spells or fails and leaves the target as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/engine/activity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fenwox::client::ActivityKey key = 4242;
  if (!fenwox::client::ParseActivityKey(text, key)) {
    if (key != 4242) std::abort();
  } else if (std::to_string(key) != text && text.find_first_of("+") == std::string_view::npos &&
             !(text.size() > 1 && (text[0] == '0' || (text[0] == '-' && text[1] == '0')))) {
    std::abort();  // a plain decimal text must print back as it was written
  }
  return 0;
}
