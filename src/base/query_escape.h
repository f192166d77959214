// URL query escaping, as the market service expects it: letters, digits and
// "-_.~" stay, a blank becomes "+", every other byte becomes %XX with
// upper-case hexadecimal digits. It sits here, below both the forms of the
// HTTP layer and the market's records, so that the records need no HTTP code
// for their form texts. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fenwox::base {

// Escapes a text as a URL query component.
std::string queryEscape(std::string_view s);
// Reverses queryEscape ("+" is a blank, %XX in either case); fails with
// "invalid URL escape \"%zz\"" on a malformed %-escape.
Result<std::string> queryUnescape(std::string_view s);

}  // namespace fenwox::base
