// Percent-escaping of URL parts, in its one home. Two encodings, which
// differ only in the blank: `queryEscape` writes it as "+", as the market
// service and URL-encoded forms expect; `percentEscape` writes it as "%20",
// for text placed into a URL of a page. Both keep letters, digits and "-_.~"
// and write every other byte as %XX with upper-case hexadecimal digits. Two
// decoders: `queryUnescape` (strict, "+" is a blank) for forms and queries,
// `pathUnescape` (lenient, "+" is itself) for request paths. It sits here,
// below both the forms of the HTTP layer and the market's records, so that
// the records need no HTTP code for their form texts. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fenwox::base {

// Letters, digits and "-_.~": the bytes that both encodings keep as they are.
bool isUrlUnreserved(unsigned char c);
// Escapes a text as a URL query component (a blank becomes "+").
std::string queryEscape(std::string_view s);
// Escapes a text for any part of a URL (a blank becomes "%20").
std::string percentEscape(std::string_view s);
// Reverses queryEscape ("+" is a blank, %XX in either case); fails with
// "invalid URL escape \"%zz\"" on a malformed %-escape.
Result<std::string> queryUnescape(std::string_view s);
// Decodes the %XX escapes of a URL path (in either case); "+" and malformed
// escapes stay as they are.
std::string pathUnescape(std::string_view s);

}  // namespace fenwox::base
