// RFC 3339 time text: parsing never crashes or overflows, whatever parses
// prints back to a text that parses to the same instant in the same zone,
// and that text is canonical (printing it again gives it back).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.h"

using fenwox::base::formatRFC3339;
using fenwox::base::parseRFC3339;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = parseRFC3339(text);
  if (!t) return 0;
  if (t->instant.nanos < 0 || t->instant.nanos > 999999999) std::abort();
  std::string printed = formatRFC3339(*t);
  auto back = parseRFC3339(printed);
  if (!back || !(*back == *t) || back->offsetSeconds != t->offsetSeconds) std::abort();
  if (formatRFC3339(*back) != printed) std::abort();
  // The date and clock fields print as they were read ("t" as "T").
  std::string fields(text.substr(0, 19));
  fields[10] = 'T';
  if (printed.substr(0, 19) != fields) std::abort();
  return 0;
}
